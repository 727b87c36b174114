#pragma once
// An in-memory key provider that can make the faults a real TPM never makes.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/p256.h"
#include "platform/key_provider.h"

namespace kvx::test {

// Each optional failure, once set, is returned by its operation every time until the test clears
// it.
struct FakeProviderState {
  std::map<std::string, std::string> scalars;  // persisted keys by name
  std::optional<platform::KeyStatus> open_failure;
  std::optional<platform::KeyStatus> create_failure;
  std::optional<platform::KeyStatus> access_rule_failure;
  std::optional<platform::KeyStatus> sign_failure;
  std::optional<std::string> exported_blob;  // replaces every export
  // When true, open_key hands out a key whose scalar differs from the stored one, while the stored
  // scalar itself stays unchanged.
  bool reopen_shows_another_key = false;
  enum class Signature { good, zero_r, wrong } signature = Signature::good;
  // The fake signs a digest by signing the message it belongs to, so messages are registered.
  std::vector<std::string> messages;
  std::vector<std::string> deleted;
  // Counts live FakeProviderKey objects: the constructor adds one and the destructor takes one
  // away, so a leaked handle leaves it above zero.
  int handles_open = 0;
};

class FakeProviderKey final : public platform::ProviderKey {
 public:
  FakeProviderKey(FakeProviderState& state, std::string name, std::string scalar)
      : state_(state), name_(std::move(name)), key_(*crypto::p256::SigningKey::from_scalar(scalar)) {
    ++state_.handles_open;
  }
  ~FakeProviderKey() override { --state_.handles_open; }

  platform::KeyResult<std::string> export_ecc_public_blob(std::size_t) override {
    if (state_.exported_blob) return *state_.exported_blob;
    // The explicit length of 8 keeps the three embedded NUL bytes of the header; the public key
    // follows with its first byte dropped.
    return std::string("ECS1\x20\0\0\0", 8) + key_.public_key().substr(1);
  }
  platform::KeyResult<std::string> sign_hash(std::string_view digest, std::size_t) override {
    if (state_.sign_failure) return std::unexpected(*state_.sign_failure);
    // The digest is matched by comparing the SHA-256 of each listed message byte for byte; the
    // first match is signed.
    for (const auto& message : state_.messages) {
      const auto hash = crypto::sha256(message);
      if (digest != std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size())) continue;
      // In wrong mode the message with "!" appended is signed, giving a well-formed signature that
      // does not verify against the digest.
      auto signature = *key_.sign(state_.signature == FakeProviderState::Signature::wrong ? message + "!" : message);
      // In zero_r mode the first 32 bytes of the signature are overwritten with zeros.
      if (state_.signature == FakeProviderState::Signature::zero_r) signature.replace(0, 32, 32, '\0');
      return signature;
    }
    // A digest of no listed message fails as an invalid parameter, whatever the signature mode.
    return std::unexpected(platform::kKeyInvalidParameter);
  }
  // Both OAEP calls fail unconditionally, so this fake cannot serve encryption.
  platform::KeyResult<std::string> encrypt_oaep(std::string_view) override {
    return std::unexpected(platform::kKeyInvalidParameter);
  }
  platform::KeyResult<crypto::SecretBytes> decrypt_oaep(std::string_view) override {
    return std::unexpected(platform::kKeyInvalidParameter);
  }
  platform::KeyResult<void> set_access_rule(const platform::AccessRule&) override {
    if (state_.access_rule_failure) return std::unexpected(*state_.access_rule_failure);
    return {};
  }
  // Deletion never fails; each call appends the name to deleted, so deleting the same key twice
  // records it twice.
  platform::KeyResult<void> delete_key() override {
    state_.scalars.erase(name_);
    state_.deleted.push_back(name_);
    return {};
  }

 private:
  FakeProviderState& state_;
  std::string name_;
  crypto::p256::SigningKey key_;
};

class FakeKeyProvider final : public platform::KeyProvider {
 public:
  explicit FakeKeyProvider(FakeProviderState& state) : state_(state) {}

  platform::KeyResult<std::unique_ptr<platform::KeyProviderSession>> open() override {
    if (state_.open_failure) return std::unexpected(*state_.open_failure);
    return std::make_unique<Session>(state_);
  }

 private:
  class Session final : public platform::KeyProviderSession {
   public:
    explicit Session(FakeProviderState& state) : state_(state) {}
    platform::KeyResult<std::unique_ptr<platform::ProviderKey>> open_key(std::string_view name) override {
      auto found = state_.scalars.find(std::string(name));
      if (found == state_.scalars.end()) return std::unexpected(platform::kKeyMissing);
      std::string scalar = found->second;
      // Only the opened copy is changed, by flipping the low bit of byte 31, so this expects a
      // scalar of at least 32 bytes, which create_key always gives.
      if (state_.reopen_shows_another_key) scalar[31] ^= 0x01;
      return std::make_unique<FakeProviderKey>(state_, found->first, scalar);
    }
    platform::KeyResult<std::unique_ptr<platform::ProviderKey>> create_key(std::string_view name,
                                                                           platform::KeyKind) override {
      if (state_.create_failure) return std::unexpected(*state_.create_failure);
      // The scalar is 32 bytes of 0x11 with a first byte of map size plus one: on an empty map the
      // first key gets 0x01 and a second name gets 0x02. Reusing an existing name overwrites its
      // scalar. The key kind is ignored.
      std::string scalar(32, '\x11');
      scalar[0] = static_cast<char>(state_.scalars.size() + 1);
      state_.scalars[std::string(name)] = scalar;
      return std::make_unique<FakeProviderKey>(state_, std::string(name), scalar);
    }

   private:
    FakeProviderState& state_;
  };

  FakeProviderState& state_;
};

}  // namespace kvx::test
