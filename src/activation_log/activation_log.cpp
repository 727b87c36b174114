/*
 * Turns a failed activation's error text into a log line and an exit code. redact_for_log replaces
 * each occurrence of the activation code, forces valid UTF-8, blanks control characters and caps
 * the length in characters. exit_code_for_error matches the raw text against a prefix table.
 * write_activation_log hardens the logs folder, rotates a large log, and appends one JSON line
 * built from both.
 */
#include "activation_log/activation_log.h"

#include <array>
#include <utility>

#include "common/text.h"
#include "data_folder/data_root.h"
#include "json/writer.h"
#include "platform/fs.h"

namespace kvx::activation_log {
namespace {

// Checked in order and the first matching prefix wins, so an earlier entry shadows any later entry
// it is a prefix of; e.g. "transport: timed out" gives 21 and "write state" gives 23.
constexpr std::array<std::pair<std::string_view, int>, 19> kExitCodes = {{
    {"this PC is already enrolled", 26},
    {"service restart:", 27},
    {"read activation code:", 28},
    {"enrollment code malformed", 28},
    {"enrollment refused:", 22},
    {"transport:", 21},
    {"malformed response", 25},
    {"read enrollment response:", 25},
    {"key preparation:", 24},
    {"key reopening:", 24},
    {"key signing", 24},
    {"key verification", 24},
    {"storage preflight", 23},
    {"activation lock", 23},
    {"key storage", 23},
    {"write ", 23},
    {"commit ", 23},
    {"persist accepted enrollment", 23},
    {"recover enrollment", 23},
}};
// Exit code for any text that matches none of the prefixes.
constexpr int kOtherFailure = 20;

// The length of the valid UTF-8 sequence at the start of the text (it is valid as a whole).
std::size_t sequence_length(unsigned char lead) {
  // The lead byte alone fixes the length because the text has already passed append_valid_utf8: a
  // lead below 0x80 means one byte, 0xC2..0xDF two, 0xE0..0xEF three, and anything else four.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::string redact_for_log(std::string_view text, std::string_view code) {
  std::string replaced;
  // An empty code is never searched for, since find with an empty needle matches at every position
  // and the loop would make no progress.
  if (code.empty()) {
    replaced = text;
  } else {
    for (std::size_t at = 0;;) {
      const auto found = text.find(code, at);
      if (found == std::string_view::npos) {
        replaced.append(text.substr(at));
        break;
      }
      replaced.append(text.substr(at, found - at)).append(kRedacted);
      // The search resumes after the match, so "abcabc" with code "abc" becomes
      // "[redacted][redacted]", and inserted text is never rescanned.
      at = found + code.size();
    }
  }
  std::string valid;
  append_valid_utf8(valid, replaced);
  std::string cleaned;
  std::size_t characters = 0;
  // The loop counts characters, not bytes, so the 4096 cap never splits a multibyte sequence; each
  // control character becomes one space.
  for (std::size_t at = 0; at < valid.size() && characters < kMaxLoggedCharacters; ++characters) {
    const auto length = sequence_length(static_cast<unsigned char>(valid[at]));
    const std::string_view character(valid.data() + at, length);
    if (is_control_character(character)) {
      cleaned.push_back(' ');
    } else {
      cleaned.append(character);
    }
    at += length;
  }
  return cleaned;
}

int exit_code_for_error(std::string_view text) {
  for (const auto& [prefix, code] : kExitCodes) {
    if (text.starts_with(prefix)) return code;
  }
  return kOtherFailure;
}

Status write_activation_log(const std::filesystem::path& logs, const platform::Clock& clock, std::string_view text,
                            std::string_view code) {
  if (auto hardened = data_folder::harden_dir(logs); !hardened) return hardened;
  const auto current = logs / "activation.log";
  const auto previous = logs / "activation.previous.log";
  std::error_code error;
  // A missing or unreadable log sets error and skips rotation. Otherwise the older previous log is
  // dropped so the move can take its name, and a failed move returns before anything is appended.
  if (const auto size = std::filesystem::file_size(current, error); !error && size > kRotationBytes) {
    (void)platform::remove_file(previous);
    if (auto moved = platform::move_over(current, previous, platform::Flush::no); !moved) {
      return fail("rotate activation log", moved.error());
    }
  }
  auto file = platform::AppendFile::open(current);
  if (!file) return fail("open activation log", file.error());
  const std::int64_t nanoseconds = clock.unix_nanoseconds();
  // Clock times before 1970 are written as 0 ms.
  const std::uint64_t milliseconds = nanoseconds < 0 ? 0 : static_cast<std::uint64_t>(nanoseconds / 1'000'000);
  // The exit code is sorted from the unredacted text, while the logged error is the redacted one.
  std::string line = json::Value::object()
                         .set("error", redact_for_log(text, code))
                         .set("exit_code", exit_code_for_error(text))
                         .set("timestamp_ms", milliseconds)
                         .dump();
  line.push_back('\n');
  if (auto written = file->write(line); !written) return fail("write activation log", written.error());
  return {};
}

}  // namespace kvx::activation_log
