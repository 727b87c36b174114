#include "enrollment/device_identity.h"

#include "platform/fs.h"

namespace kvx::enrollment {
namespace {

// A certificate chain is a few kilobytes; anything far larger is not one the server issued.
constexpr std::size_t kMaxCertificateBytes = 64 * 1024;

}  // namespace

std::optional<DeviceIdentity> load_device_identity(device_key::KeyServices& keys,
                                                   const std::filesystem::path& device_folder) {
  auto key = device_key::load_device_key(keys, device_folder / "device.key");
  if (!key) return std::nullopt;
  auto certificate = platform::read_whole_file(device_folder / "device.crt", kMaxCertificateBytes);
  // The key frees itself here when the certificate is missing: its handle closes, its scalar is
  // overwritten.
  if (!certificate) return std::nullopt;
  return DeviceIdentity{device_key::DeviceKeySigner(std::move(*key)), std::move(*certificate)};
}

}  // namespace kvx::enrollment
