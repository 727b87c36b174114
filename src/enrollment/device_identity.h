#pragma once
// The identity an enrolled device signs its requests with: the device key and the certificate
// the server issued for it, both loaded once when the service starts.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "device_key/device_key.h"
#include "device_key/signer.h"

namespace kvx::enrollment {

struct DeviceIdentity {
  device_key::DeviceKeySigner signer;
  std::string certificate;  // device.crt exactly as stored, sent with every signed request
};

// device.key and device.crt of the device folder. Nothing when the device is not enrolled (no
// device.crt); "{file}: {cause}" when it is but either file cannot be loaded.
Result<std::optional<DeviceIdentity>> load_device_identity(device_key::KeyServices& keys,
                                                           const std::filesystem::path& device_folder);

}  // namespace kvx::enrollment
