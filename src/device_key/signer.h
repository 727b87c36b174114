#pragma once
// The device key where a signer is expected (signed requests).
#include <string>
#include <string_view>

#include "common/result.h"
#include "device_key/device_key.h"

namespace kvx::device_key {

class Signer {
 public:
  virtual ~Signer() = default;
  // Never fails towards its caller: a failed signature is empty, which no verifier accepts, so
  // the request it goes on fails at the server instead of ending the process.
  virtual std::string sign(std::string_view message) = 0;
  virtual Result<std::string> sign_checked(std::string_view message) = 0;
};

// Owns the key; dropping the signer drops the key.
class DeviceKeySigner final : public Signer {
 public:
  explicit DeviceKeySigner(DeviceKey key) : key_(std::move(key)) {}
  std::string sign(std::string_view message) override;
  Result<std::string> sign_checked(std::string_view message) override;
  const DeviceKey& key() const { return key_; }

 private:
  DeviceKey key_;
};

}  // namespace kvx::device_key
