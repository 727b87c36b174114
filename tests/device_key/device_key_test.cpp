/*
 * Exercises device keys in both variants, software and platform, through creation, stored form,
 * protected key files, loading, signing and discarding. Three providers are used: a TPM provider
 * that cannot connect, so only the software path runs; a fake provider whose state injects faults
 * and records deletions and open handles; and an swtpm for the real platform path. Every fixture
 * shares a temporary directory and a machine protector. A key's stored form is written with
 * write_protected_key_file and read back with load_device_key.
 */
#include "device_key/device_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "crypto/p256_pkcs8.h"
#include "device_key/signer.h"
#include "fake_key_provider.h"
#include "key_protection/key_protection.h"
#include "openssl_support/openssl_check.h"
#include "platform/linux/machine_protect/machine_protector.h"
#include "platform/linux/random.h"
#include "platform/linux/tpm/tpm_key_provider.h"
#include "support/fake_random.h"
#include "support/temp_dir.h"
#include "swtpm_support/swtpm.h"

namespace kvx::device_key {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

std::string text_of(const crypto::SecretBytes& bytes) { return std::string(crypto::view(bytes)); }

// A signature made by either variant verifies under OpenSSL as ECDSA P-256 with SHA-256.
void expect_signs(DeviceKey& key, std::string_view message) {
  auto signature = sign_with_device_key(key, message);
  ASSERT_TRUE(signature) << signature.error();
  // Signatures come in a fixed 64-byte form whatever the variant.
  ASSERT_EQ(signature->size(), 64u);
  EXPECT_TRUE(crypto::p256::valid_signature_values(*signature));
  EXPECT_TRUE(test::openssl::verify_p256(key.public_key(), message, *signature));
}

class DeviceKeyFixture : public ::testing::Test {
 protected:
  fs::path key_path() const { return dir_ / "device" / "device.key"; }

  test::TempDir dir_;
  std::unique_ptr<platform::MachineProtector> protector_ =
      platform::os::make_machine_protector(dir_ / "platform", platform::os::system_random());
};

class DeviceKeyWithoutTpm : public DeviceKeyFixture {
 protected:
  // The connection never reaches a TPM, so any attempt to open the platform provider fails.
  std::unique_ptr<platform::KeyProvider> provider_ =
      platform::os::make_tpm_key_provider(test::unreachable_tpm_connection(), dir_ / "platform");
  KeyServices services_{*provider_, *protector_, platform::os::system_random()};
};

// Only the exact text "1" demands a TPM. Unset, empty, "0", "true", padded or zero-led values all
// give a software key instead of an error.
TEST_F(DeviceKeyWithoutTpm, OnlyExactlyOneDemandsATpm) {
  const std::optional<std::string_view> software_values[] = {std::nullopt, "", "0", "true", " 1", "1 ", "01"};
  for (const auto& value : software_values) {
    auto key = create_device_key(services_, value);
    ASSERT_TRUE(key) << (value ? *value : "unset") << ": " << key.error();
    EXPECT_FALSE(key->is_platform());
    EXPECT_TRUE(crypto::p256::valid_public_key(key->public_key()));
  }
  auto required = create_device_key(services_, "1");
  ASSERT_FALSE(required);
  // When the TPM is demanded, its failure comes back prefixed with "TPM required: " and carries
  // the provider's eight-hex-digit code.
  EXPECT_THAT(required.error(), MatchesRegex("TPM required: open platform provider: 0x[0-9a-f]{8}"));
}

TEST_F(DeviceKeyWithoutTpm, SoftwareKeyStoredFormRoundTrip) {
  auto key = create_device_key(services_, std::nullopt);
  ASSERT_TRUE(key) << key.error();
  const std::string message = "POST\n/v1/telemetry/batches\n2026-12-14T15:34:24Z";
  const auto first = sign_with_device_key(*key, message);
  ASSERT_TRUE(first);
  // Software signing is deterministic: the same key and message always give the same signature.
  EXPECT_EQ(sign_with_device_key(*key, message), first);
  expect_signs(*key, message);

  // The stored form is a PKCS#8 document OpenSSL reads as the same key.
  const auto stored = stored_form(*key);
  auto parsed = test::openssl::parse_p256_private_key(crypto::view(stored));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->public_key, key->public_key());
  // OpenSSL recovers both the public key and the private scalar exactly.
  EXPECT_EQ(parsed->scalar, text_of(key->software()->scalar));

  fs::create_directories(key_path().parent_path());
  ASSERT_TRUE(key_protection::write_protected_key_file(*protector_, key_path(), crypto::view(stored)));
  // The round trip through the protected file gives back a software key that signs identically.
  auto loaded = load_device_key(services_, key_path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->is_platform());
  EXPECT_EQ(loaded->public_key(), key->public_key());
  EXPECT_EQ(sign_with_device_key(*loaded, message), first);
}

// The script order matters. Creation takes the eight name bytes first, even for a software key,
// and then draws 32-byte scalars until one is usable. Here the third draw is the one kept.
TEST_F(DeviceKeyWithoutTpm, SoftwareScalarIsDrawnUntilItIsInRange) {
  test::FakeRandom random;
  random.script(std::string(8, '\x07'));   // the key name
  random.script(std::string(32, '\xff'));  // above n: drawn again
  random.script(std::string(32, '\0'));    // zero: drawn again
  const std::string scalar(32, '\x42');
  random.script(scalar);
  KeyServices services{*provider_, *protector_, random};
  auto key = create_device_key(services, std::nullopt);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(text_of(key->software()->scalar), scalar);

  // A failure of the random source comes back with the prefix "random: ".
  random.failure = "Function not implemented (os error 38)";
  auto failed = create_device_key(services, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "random: Function not implemented (os error 38)");
}

TEST_F(DeviceKeyWithoutTpm, StoredFormsThatDoNotMakeAKey) {
  auto software = create_device_key(services_, std::nullopt);
  ASSERT_TRUE(software);
  std::string other_public = *crypto::p256::public_key_of(std::string(32, '\x01'));
  // A PKCS#8 document holding the software key's scalar with a different key's public point, so
  // the two do not belong together.
  const std::string foreign_point = text_of(*crypto::p256::encode_pkcs8(text_of(software->software()->scalar), other_public));

  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The platform stored form is "pcp:" followed by the key name. Bad names, a too-short or empty
  // text, a mismatched PKCS#8 document and plain garbage all give the same error text.
  const Case cases[] = {
      {"name that is not UTF-8", std::string("pcp:KVX-device-\xff\xfe", 17), "device key malformed"},
      {"overlong UTF-8 slash", std::string("pcp:\xc0\xaf", 6), "device key malformed"},
      {"three bytes", "pcp", "device key malformed"},
      {"empty", "", "device key malformed"},
      {"PKCS#8 with another key's public key", foreign_point, "device key malformed"},
      {"garbage", std::string(64, '\x30'), "device key malformed"},
  };
  for (const auto& c : cases) {
    auto key = device_key_from_stored_form(*provider_, c.bytes);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error(), c.error) << c.name;
  }
}

TEST_F(DeviceKeyWithoutTpm, KeyFileErrorsAreReturnedUnchanged) {
  auto missing = load_device_key(services_, key_path());
  ASSERT_FALSE(missing);
  // The read error is returned with its text unchanged.
  EXPECT_EQ(missing.error(), "read: No such file or directory (os error 2)");

  fs::create_directories(key_path().parent_path());
  ASSERT_TRUE(key_protection::write_protected_key_file(*protector_, key_path(), "pcp:KVX-device-0011223344556677"));
  std::string blob = test::read_file(key_path());
  // Flipping one bit of the last byte makes unprotection fail, and load_device_key returns the
  // protection layer's error unchanged.
  blob.back() ^= 0x01;
  test::write_file(key_path(), blob);
  auto tampered = load_device_key(services_, key_path());
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), key_protection::kUnprotectFailed);
}

TEST(DeviceKeyConstants, SelfTestTextAndAccessRule) {
  EXPECT_EQ(kSelfTestText.size(), 35u);
  EXPECT_EQ(kPlatformKeyAccessRule, "D:P(A;;GA;;;SY)(A;;GA;;;BA)");
}

// Faults no real TPM makes, through an injected provider.
class DeviceKeyWithFakeProvider : public DeviceKeyFixture {
 protected:
  // The fake provider is primed with each message it is expected to sign. The self-test text is
  // queued so that creation's self-test signing finds it.
  DeviceKeyWithFakeProvider() { state_.messages.push_back(std::string(kSelfTestText)); }

  test::FakeProviderState state_;
  test::FakeKeyProvider provider_{state_};
  test::FakeRandom random_;
  KeyServices services_{provider_, *protector_, random_};
};

TEST_F(DeviceKeyWithFakeProvider, PlatformKeyWhenEveryCheckPasses) {
  auto key = create_device_key(services_, "1");
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(key->is_platform());
  // The name is "KVX-device-" followed by the sixteen hex digits of the eight name bytes taken
  // from random_.
  EXPECT_EQ(key->platform()->name, "KVX-device-0102030405060708");
  EXPECT_TRUE(state_.deleted.empty());
  EXPECT_EQ(state_.handles_open, 1);  // the reopened handle was closed
  EXPECT_EQ(text_of(stored_form(*key)), "pcp:KVX-device-0102030405060708");
  // 31 bytes: the 4 bytes of "pcp:" plus the 27-character name.
  EXPECT_EQ(stored_form(*key).size(), 31u);

  state_.messages.push_back("request");
  DeviceKeySigner signer(std::move(*key));
  // On success, sign and sign_checked return the same signature.
  EXPECT_EQ(signer.sign("request"), *signer.sign_checked("request"));
  EXPECT_TRUE(test::openssl::verify_p256(signer.key().public_key(), "request", signer.sign("request")));
}

// Each fault is tried with the TPM demanded and with it optional. Demanded, the error comes back
// with the "TPM required: " prefix. Optional, the result is a software key. Faults that occur
// after the key exists delete it once, while failures to open the provider or to create the key
// delete nothing. In every case no handle is left open.
TEST_F(DeviceKeyWithFakeProvider, FailedChecksDeleteTheKeyAndFallBack) {
  struct Case {
    const char* name;
    void (*fault)(test::FakeProviderState&);
    std::string error;
    bool deletes;
  };
  const Case cases[] = {
      {"provider does not open", [](test::FakeProviderState& s) { s.open_failure = 0x80090030; },
       "open platform provider: 0x80090030", false},
      {"key cannot be created", [](test::FakeProviderState& s) { s.create_failure = 0x80090029; },
       "platform key: 0x80090029", false},
      {"exported point off the curve",
       [](test::FakeProviderState& s) { s.exported_blob = std::string(8, '\0') + std::string(64, '\x01'); },
       "platform public key malformed", true},
      {"exported blob of another length", [](test::FakeProviderState& s) { s.exported_blob = std::string(70, '\0'); },
       "export public key: 70 bytes", true},
      {"access rule refused", [](test::FakeProviderState& s) { s.access_rule_failure = 0x80090010; },
       "platform key service ACL: 0x80090010", true},
      {"reopened key has another public key", [](test::FakeProviderState& s) { s.reopen_shows_another_key = true; },
       "platform key changed when reopened", true},
      {"signature with r of zero",
       [](test::FakeProviderState& s) { s.signature = test::FakeProviderState::Signature::zero_r; },
       "platform signature malformed", true},
      {"signature that does not verify",
       [](test::FakeProviderState& s) { s.signature = test::FakeProviderState::Signature::wrong; },
       "platform signing self-test failed", true},
      {"provider refuses to sign", [](test::FakeProviderState& s) { s.sign_failure = 0x80090027; },
       "sign: 0x80090027", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool required : {true, false}) {
      test::FakeProviderState state;
      state.messages.push_back(std::string(kSelfTestText));
      c.fault(state);
      test::FakeKeyProvider provider(state);
      KeyServices services{provider, *protector_, random_};
      auto key = create_device_key(services, required ? std::optional<std::string_view>("1") : std::nullopt);
      if (required) {
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), "TPM required: " + c.error);
      } else {
        ASSERT_TRUE(key) << key.error();
        EXPECT_FALSE(key->is_platform());
      }
      EXPECT_EQ(state.deleted.size(), c.deletes ? 1u : 0u);
      EXPECT_TRUE(state.scalars.empty());
      EXPECT_EQ(state.handles_open, 0);
    }
  }
}

TEST_F(DeviceKeyWithFakeProvider, SignerOfAKeyThatRefusesToSign) {
  auto key = create_device_key(services_, "1");
  ASSERT_TRUE(key) << key.error();
  state_.sign_failure = 0x80090016;
  DeviceKeySigner signer(std::move(*key));
  // An unchecked signature gives empty text when the provider refuses, and only sign_checked
  // returns the error.
  EXPECT_EQ(signer.sign("request"), "");
  auto checked = signer.sign_checked("request");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "sign: 0x80090016");

  state_.sign_failure.reset();
  state_.messages.push_back("request");
  state_.signature = test::FakeProviderState::Signature::zero_r;
  // With signing allowed again, sign_checked still catches a malformed signature from the
  // provider.
  EXPECT_EQ(signer.sign_checked("request").error(), "platform signature malformed");
}

class DeviceKeyOnSwtpm : public DeviceKeyFixture {
 protected:
  test::Swtpm tpm_;
  std::unique_ptr<platform::KeyProvider> provider_ =
      platform::os::make_tpm_key_provider(tpm_.connection(), dir_ / "platform");
  KeyServices services_{*provider_, *protector_, platform::os::system_random()};
};

TEST_F(DeviceKeyOnSwtpm, CreateStoreLoadSignAndDiscard) {
  auto key = create_device_key(services_, "1");
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(key->is_platform());
  const std::string name = key->platform()->name;
  EXPECT_THAT(name, MatchesRegex("KVX-device-[0-9a-f]{16}"));
  const fs::path key_file = dir_ / "platform" / "keys" / (name + ".tpmkey");
  struct stat st {};
  ASSERT_EQ(::lstat(key_file.c_str(), &st), 0);
  // The TPM key file is created with mode 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  expect_signs(*key, "signed request");

  fs::create_directories(key_path().parent_path());
  ASSERT_TRUE(key_protection::write_protected_key_file(*protector_, key_path(), crypto::view(stored_form(*key))));
  auto loaded = load_device_key(services_, key_path());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->is_platform());
  EXPECT_EQ(loaded->platform()->name, name);
  EXPECT_EQ(loaded->public_key(), key->public_key());
  expect_signs(*loaded, "another request");

  auto second = create_device_key(services_, "1");
  ASSERT_TRUE(second) << second.error();
  // A second creation picks a new name and does not reuse the existing key.
  EXPECT_NE(second->platform()->name, name);

  // Releasing a loaded key leaves its file in place, while discarding the created key deletes it.
  release_platform_key(std::move(*loaded));
  EXPECT_TRUE(fs::exists(key_file));
  discard_device_key(std::move(*key));
  EXPECT_FALSE(fs::exists(key_file));
  auto gone = load_device_key(services_, key_path());
  ASSERT_FALSE(gone);
  // After the discard, the stored form still names the key, but opening it fails with the
  // provider's error.
  EXPECT_EQ(gone.error(), "open platform key: 0x80090016");
}

// With the production response time: a TPM that stops answering gives the software key.
TEST_F(DeviceKeyOnSwtpm, AFrozenTpmFallsBackToTheSoftwareKey) {
  // The frozen TPM stops answering, so creation has to fall back once the production response time
  // runs out.
  tpm_.freeze();
  auto key = create_device_key(services_, std::nullopt);
  ASSERT_TRUE(key) << key.error();
  EXPECT_FALSE(key->is_platform());
}

}  // namespace
}  // namespace kvx::device_key
