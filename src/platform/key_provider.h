#pragma once
// The machine's key provider (the TPM): persisted keys by name, used through open handles.
// Statuses of the provider's library pass through unchanged; the layer's own failures use the
// fixed codes below.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/secret_bytes.h"
#include "platform/fs.h"

namespace kvx::platform {

using KeyStatus = std::uint32_t;
template <class T>
using KeyResult = std::expected<T, KeyStatus>;

inline constexpr KeyStatus kKeyBadData = 0x80090005;
inline constexpr KeyStatus kKeyMissing = 0x80090016;
inline constexpr KeyStatus kKeyInvalidParameter = 0x80090027;
inline constexpr KeyStatus kKeyBufferTooSmall = 0x80090028;
// A file operation that failed with the given errno.
inline constexpr KeyStatus key_file_status(int error) { return 0x80070000u | static_cast<std::uint32_t>(error); }

enum class KeyKind {
  ecdsa_p256,        // sign-only, ECDSA with SHA-256
  rsa_2048_decrypt,  // decrypt-only, OAEP with SHA-256 and no label
};

// The provider's public blob of a P-256 key: this header, then X and Y.
inline constexpr std::size_t kEccPublicBlobHeader = 8;
inline constexpr std::size_t kEccPublicBlobSize = kEccPublicBlobHeader + 64;

// An open handle of a persisted key. Dropping it frees the handle; the persisted key stays.
class ProviderKey {
 public:
  virtual ~ProviderKey() = default;
  // The ECC public blob; a blob that needs more than `capacity` bytes is kKeyBufferTooSmall.
  virtual KeyResult<std::string> export_ecc_public_blob(std::size_t capacity) = 0;
  // Signs a precomputed digest: r || s.
  virtual KeyResult<std::string> sign_hash(std::string_view digest, std::size_t capacity) = 0;
  virtual KeyResult<std::string> encrypt_oaep(std::string_view plain) = 0;
  virtual KeyResult<crypto::SecretBytes> decrypt_oaep(std::string_view cipher) = 0;
  // Who may use the persisted key.
  virtual KeyResult<void> set_access_rule(const AccessRule& rule) = 0;
  // Deletes the persisted key; the handle is of no use afterwards.
  virtual KeyResult<void> delete_key() = 0;
};

// The provider, opened for one call and closed before the call returns.
class KeyProviderSession {
 public:
  virtual ~KeyProviderSession() = default;
  virtual KeyResult<std::unique_ptr<ProviderKey>> open_key(std::string_view name) = 0;
  // Creates and persists a new key; an existing key of that name is never replaced.
  virtual KeyResult<std::unique_ptr<ProviderKey>> create_key(std::string_view name, KeyKind kind) = 0;
};

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual KeyResult<std::unique_ptr<KeyProviderSession>> open() = 0;
};

}  // namespace kvx::platform
