#pragma once
// Secrets kept on disk bound to this computer: the protect/unprotect primitives with an entropy
// label, and protected key files (always under the device-key label).
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "crypto/secret_bytes.h"
#include "platform/machine_protector.h"

namespace kvx::key_protection {

// A blob protected under one label opens only under the same label.
inline constexpr std::string_view kDeviceKeyLabel = "kvx-lantern-qz-p8";
inline constexpr std::string_view kModelKeyLabel = "kvx-quill-tok-p4";

inline constexpr std::string_view kUnprotectFailed =
    "DPAPI unprotect failed (wrong machine, entropy or tampered file)";

// The most a protected key file's reader takes: a key is a few hundred bytes, a pending
// enrollment a certificate and two ids.
inline constexpr std::size_t kMaxProtectedKeyFileBytes = 64 * 1024;

// "DPAPI protect failed: {os error}".
Result<std::string> dpapi_protect(platform::MachineProtector& protector, std::string_view plain,
                                  std::string_view label);
// Every failure is the one fixed text; the cause is never reported.
Result<crypto::SecretBytes> dpapi_unprotect(platform::MachineProtector& protector, std::string_view blob,
                                            std::string_view label);

// "read: {os error}", or the unprotect text.
Result<crypto::SecretBytes> read_protected_key_file(platform::MachineProtector& protector,
                                                    const std::filesystem::path& path);
// Protects the bytes and replaces the file through its temporary sibling (device.key goes through
// device.tmp), flushed: the protect error, "write: {os error}" or "rename: {os error}". A failed
// write or move leaves the temporary file behind.
Status write_protected_key_file(platform::MachineProtector& protector, const std::filesystem::path& path,
                                std::string_view plain);
// The two halves of it, for a writer that checks the protected form before storing it: the bytes
// protected under the device-key label, then the blob stored as above.
Result<std::string> protect_key_file_content(platform::MachineProtector& protector, std::string_view plain);
Status store_protected_key_file(const std::filesystem::path& path, std::string_view blob);

}  // namespace kvx::key_protection
