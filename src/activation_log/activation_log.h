#pragma once
// What the unattended activation leaves when it fails: an exit code sorted from the error text,
// and one line in activation.log with the activation code redacted out of it.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/clock.h"

namespace kvx::activation_log {

inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::size_t kMaxLoggedCharacters = 4096;
// A larger activation.log is rotated before the next line.
inline constexpr std::uintmax_t kRotationBytes = 1'048'576;

// Every occurrence of the code replaced, control characters (U+0000..U+001F, U+007F..U+009F)
// made blanks, at most 4096 characters kept. Invalid UTF-8 becomes U+FFFD.
std::string redact_for_log(std::string_view text, std::string_view code);

// 20 to 28 by the text's beginning.
int exit_code_for_error(std::string_view text);

// Appends {"error":...,"exit_code":...,"timestamp_ms":...} to activation.log in the logs folder,
// rotating a file over 1 MiB to activation.previous.log first.
Status write_activation_log(const std::filesystem::path& logs, const platform::Clock& clock, std::string_view text,
                            std::string_view code);

}  // namespace kvx::activation_log
