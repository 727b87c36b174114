/*
 * Adds error texts around the machine protector and keeps protected key files on disk. Reading
 * takes at most kMaxProtectedKeyFileBytes and unprotects them under the device-key label. Writing
 * protects the bytes under that label, then stores the blob. Storing writes a flushed temporary
 * sibling, then moves it over the target, so the target is replaced only after the whole blob has
 * been written.
 */
#include "key_protection/key_protection.h"

#include "data_folder/log_files.h"
#include "platform/fs.h"

namespace kvx::key_protection {

Result<std::string> dpapi_protect(platform::MachineProtector& protector, std::string_view plain,
                                  std::string_view label) {
  auto blob = protector.protect(plain, label);
  // The protector's error text is kept after the fixed prefix.
  if (!blob) return fail("DPAPI protect failed", blob.error());
  return blob;
}

Result<crypto::SecretBytes> dpapi_unprotect(platform::MachineProtector& protector, std::string_view blob,
                                            std::string_view label) {
  auto plain = protector.unprotect(blob, label);
  // The protector's error is dropped, and every failure becomes the single kUnprotectFailed text.
  if (!plain) return fail(std::string(kUnprotectFailed));
  return std::move(*plain);
}

Result<crypto::SecretBytes> read_protected_key_file(platform::MachineProtector& protector,
                                                    const std::filesystem::path& path) {
  auto blob = platform::read_whole_file(path, kMaxProtectedKeyFileBytes);
  if (!blob) return fail("read", blob.error());
  // A file that reads correctly but was protected under another label fails here with the
  // unprotect text.
  return dpapi_unprotect(protector, *blob, kDeviceKeyLabel);
}

Result<std::string> protect_key_file_content(platform::MachineProtector& protector, std::string_view plain) {
  return dpapi_protect(protector, plain, kDeviceKeyLabel);
}

Status write_protected_key_file(platform::MachineProtector& protector, const std::filesystem::path& path,
                                std::string_view plain) {
  auto blob = protect_key_file_content(protector, plain);
  if (!blob) return fail(blob.error());
  return store_protected_key_file(path, *blob);
}

Status store_protected_key_file(const std::filesystem::path& path, std::string_view blob) {
  // If either step fails, the function returns at once; the temporary file is not removed, and the
  // target keeps its old content.
  const auto temporary = data_folder::temporary_path_for(path);
  if (auto written = platform::write_temporary_file(temporary, blob, platform::Flush::yes); !written) {
    return fail("write", written.error());
  }
  if (auto moved = platform::move_over(temporary, path, platform::Flush::yes); !moved) {
    return fail("rename", moved.error());
  }
  return {};
}

}  // namespace kvx::key_protection
