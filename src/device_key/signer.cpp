/*
 * Forwards both calls to sign_with_device_key on the owned key; sign turns a failure into an empty
 * string.
 */
#include "device_key/signer.h"

namespace kvx::device_key {

std::string DeviceKeySigner::sign(std::string_view message) {
  auto signature = sign_with_device_key(key_, message);
  return signature ? std::move(*signature) : std::string();
}

Result<std::string> DeviceKeySigner::sign_checked(std::string_view message) {
  return sign_with_device_key(key_, message);
}

}  // namespace kvx::device_key
