#include "enrollment/device_identity.h"

#include "data_folder/device_files.h"
#include "platform/fs.h"

namespace kvx::enrollment {

Result<std::optional<DeviceIdentity>> load_device_identity(device_key::KeyServices& keys,
                                                           const std::filesystem::path& device_folder) {
  const auto certificate_file = device_folder / data_folder::kDeviceCertificateFile;
  if (!platform::node_kind(certificate_file)) return std::nullopt;
  auto key = device_key::load_device_key(keys, device_folder / "device.key");
  if (!key) return fail("device.key", key.error());
  auto certificate = platform::read_whole_file(certificate_file, data_folder::kMaxDeviceCertificateBytes);
  // The key frees itself here when the certificate cannot be read: its handle closes, its scalar
  // is overwritten.
  if (!certificate) return fail(std::string(data_folder::kDeviceCertificateFile), certificate.error());
  return DeviceIdentity{device_key::DeviceKeySigner(std::move(*key)), std::move(*certificate)};
}

}  // namespace kvx::enrollment
