#pragma once
// The device key that identifies an enrolled computer: a persisted P-256 key of the platform's key
// provider where there is one, otherwise a software P-256 key kept in a protected key file.
// Both sign ECDSA P-256 over the SHA-256 digest of the message, so one verifier checks both.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "crypto/p256.h"
#include "crypto/secret_bytes.h"
#include "platform/key_provider.h"
#include "platform/machine_protector.h"
#include "platform/random.h"
#include "platform_key/platform_key.h"

namespace kvx::device_key {

// The operator's demand for a TPM; only exactly "1" counts.
inline constexpr const char* kTpmRequiredVariable = "KVX_TPM_REQUIRED";
inline constexpr std::string_view kKeyNamePrefix = "KVX-device-";
inline constexpr std::string_view kStoredPlatformPrefix = "pcp:";
// Signed once with a new platform key before it is trusted.
inline constexpr std::string_view kSelfTestText = "kvx-enrollment-service-preflight-v1";
// Who may use a platform device key: SYSTEM and Administrators only.
inline constexpr std::string_view kPlatformKeyAccessRule = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr std::string_view kMalformed = "device key malformed";

struct PlatformDeviceKey {
  platform_key::PlatformKey key;
  std::string public_key;  // 65 bytes
  std::string name;        // "KVX-device-" and 16 lower-case hex characters
};

struct SoftwareDeviceKey {
  crypto::SecretBytes scalar;  // 32 bytes, overwritten when freed
  crypto::p256::SigningKey signer;
};

class DeviceKey {
 public:
  explicit DeviceKey(PlatformDeviceKey key) : held_(std::move(key)) {}
  explicit DeviceKey(SoftwareDeviceKey key) : held_(std::move(key)) {}

  bool is_platform() const { return std::holds_alternative<PlatformDeviceKey>(held_); }
  // The uncompressed SEC 1 point, 65 bytes.
  const std::string& public_key() const;
  PlatformDeviceKey* platform() { return std::get_if<PlatformDeviceKey>(&held_); }
  const PlatformDeviceKey* platform() const { return std::get_if<PlatformDeviceKey>(&held_); }
  SoftwareDeviceKey* software() { return std::get_if<SoftwareDeviceKey>(&held_); }
  const SoftwareDeviceKey* software() const { return std::get_if<SoftwareDeviceKey>(&held_); }

 private:
  std::variant<PlatformDeviceKey, SoftwareDeviceKey> held_;
};

// What creating and loading a key use.
struct KeyServices {
  platform::KeyProvider& provider;
  platform::MachineProtector& protector;
  platform::Random& random;
};

// Prefers a new platform key, which must pass its self-tests; otherwise a software key, unless
// `tpm_required` (the value of KVX_TPM_REQUIRED, read by the caller) is exactly "1", which gives
// "TPM required: " and the platform error.
Result<DeviceKey> create_device_key(KeyServices& services, std::optional<std::string_view> tpm_required);

// A new software key: a uniform random scalar in 1 .. n-1.
Result<DeviceKey> create_software_key(platform::Random& random);

// The plain bytes a key file holds inside its protection: "pcp:" and the key name, or PKCS#8
// (empty when the software key cannot be encoded).
crypto::SecretBytes stored_form(const DeviceKey& key);
// Reads a stored form: the platform errors as they are, "platform public key malformed", or
// "device key malformed".
Result<DeviceKey> device_key_from_stored_form(platform::KeyProvider& provider, std::string_view bytes);
// Reads and unprotects a key file (its errors unchanged), then its stored form.
Result<DeviceKey> load_device_key(KeyServices& services, const std::filesystem::path& path);

// Frees what the key holds: a platform key's handle (the persisted key stays), a software key's
// scalar (overwritten).
void release_platform_key(DeviceKey key);
// Deletes a platform key from the provider, wipes a software key. Nothing is reported.
void discard_device_key(DeviceKey key);

// 64 bytes r || s; the failure's text is the platform's error.
Result<std::string> sign_with_device_key(DeviceKey& key, std::string_view message);

}  // namespace kvx::device_key
