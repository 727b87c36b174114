#pragma once
// Persisted machine keys of the platform's key provider (the TPM): a P-256 signing key or an
// RSA 2048 decryption key, opened or created by name. Every provider failure reads
// "<step>: 0x<status as 8 lower-case hex digits>".
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "crypto/secret_bytes.h"
#include "platform/key_provider.h"

namespace kvx::platform_key {

// An open key handle; dropping it frees the handle and leaves the persisted key in the provider.
class PlatformKey {
 public:
  explicit PlatformKey(std::unique_ptr<platform::ProviderKey> handle) : handle_(std::move(handle)) {}
  // For the callers' own provider calls: access rules and deletion.
  platform::ProviderKey& provider_key() { return *handle_; }

 private:
  std::unique_ptr<platform::ProviderKey> handle_;
};

// "<step>: 0x%08x".
std::string status_text(std::string_view step, platform::KeyStatus status);

// Opens the key of that name whatever its algorithm, or creates it ("RSA" 2048 for decryption when
// `encryption`, "ECDSA_P256" otherwise). Steps "open platform provider", "platform key".
Result<PlatformKey> open_or_create_platform_key(platform::KeyProvider& provider, std::string_view name,
                                                bool encryption);
// Never creates. Steps "open platform provider", "open platform key".
Result<PlatformKey> open_platform_key(platform::KeyProvider& provider, std::string_view name);

// The 65-byte uncompressed point. Step "export public key"; "export public key: {n} bytes".
Result<std::string> export_platform_public_key(PlatformKey& key);
// r || s over a 32-byte digest. Step "sign"; "sign: {n} byte signature".
Result<std::string> platform_sign_hash(PlatformKey& key, std::string_view digest);

enum class Crypt { encrypt, decrypt };
// OAEP with SHA-256 and no label; at most 512 bytes come back. Steps "encrypt", "decrypt".
Result<crypto::SecretBytes> platform_crypt(PlatformKey& key, std::string_view input, Crypt direction);

}  // namespace kvx::platform_key
