/*
 * Checks platform keys held by the TPM key provider against a TPM simulator, with a fresh
 * simulator and key folder per test. Keys are created or opened by name through the provider,
 * which stores each one as keys/<name>.tpmkey under its root. The tests show that the bool
 * argument picks a decryption key (true, RSA with OAEP) or a signing key (false, P-256). Signing
 * keys are checked by exporting the point and verifying signatures with OpenSSL, and decryption
 * keys by a round trip. Further tests cover reopening, name and file checks, folder ownership, a
 * key file moved to another TPM, a TPM that stops answering, and no TPM at all.
 */
#include "platform_key/platform_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "crypto/hash.h"
#include "crypto/p256.h"
#include "openssl_support/openssl_check.h"
#include "platform/linux/tpm/tpm_key_provider.h"
#include "support/temp_dir.h"
#include "swtpm_support/swtpm.h"

namespace kvx::platform_key {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// Returns the 32 raw SHA-256 bytes as a string, the form platform_sign_hash takes.
std::string digest_of(std::string_view message) {
  const auto digest = crypto::sha256(message);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Copies secret bytes into a plain string so they can be compared with EXPECT_EQ.
std::string text_of(const crypto::SecretBytes& bytes) { return std::string(crypto::view(bytes)); }

class PlatformKeyOnSwtpm : public ::testing::Test {
 protected:
  fs::path key_file(std::string_view name) const { return root_.path() / "keys" / (std::string(name) + ".tpmkey"); }

  test::Swtpm tpm_;
  test::TempDir root_;
  // Declared after tpm_ and root_, so both exist when this initializer runs.
  std::unique_ptr<platform::KeyProvider> provider_ = platform::os::make_tpm_key_provider(tpm_.connection(), root_.path());
};

TEST_F(PlatformKeyOnSwtpm, SigningKeySignsWhatOpenSslVerifies) {
  // false asks for a signing key; if a key file of this name already existed it would be opened
  // instead.
  auto key = open_or_create_platform_key(*provider_, "KVX-device-0123456789abcdef", false);
  ASSERT_TRUE(key) << key.error();
  auto point = export_platform_public_key(*key);
  ASSERT_TRUE(point) << point.error();
  // 65 bytes is an uncompressed P-256 point: one prefix byte and two 32-byte coordinates.
  ASSERT_EQ(point->size(), 65u);
  EXPECT_TRUE(crypto::p256::valid_public_key(*point));

  // More signatures than the TPM has object slots: every transient object is flushed.
  for (int i = 0; i < 5; ++i) {
    const std::string message = "message " + std::to_string(i);
    auto signature = platform_sign_hash(*key, digest_of(message));
    ASSERT_TRUE(signature) << signature.error();
    // 64 bytes is r and s at 32 bytes each, the form verify_p256 takes.
    ASSERT_EQ(signature->size(), 64u);
    EXPECT_TRUE(test::openssl::verify_p256(*point, message, *signature));
  }

  struct stat file {}, folder {};
  ASSERT_EQ(::lstat(key_file("KVX-device-0123456789abcdef").c_str(), &file), 0);
  ASSERT_EQ(::stat((root_.path() / "keys").c_str(), &folder), 0);
  // The key file is 0600 and owned by root, and the keys folder is 0700.
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(file.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  // Another provider (another process) opens the same persisted key.
  auto provider = platform::os::make_tpm_key_provider(tpm_.connection(), root_.path());
  // A second provider on the same TPM and root must find the key from its file alone and give the
  // same public point.
  auto reopened = open_platform_key(*provider, "KVX-device-0123456789abcdef");
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(export_platform_public_key(*reopened), point);
}

TEST_F(PlatformKeyOnSwtpm, OaepRoundTripAndAFlippedCiphertext) {
  auto key = open_or_create_platform_key(*provider_, "PON-imwiy-uabr-esd", true);
  ASSERT_TRUE(key) << key.error();
  const std::string secret(32, '\x5a');
  auto sealed = platform_crypt(*key, secret, Crypt::encrypt);
  ASSERT_TRUE(sealed) << sealed.error();
  // A 256-byte ciphertext matches a 2048-bit RSA modulus.
  EXPECT_EQ(sealed->size(), 256u);
  EXPECT_NE(platform_crypt(*key, secret, Crypt::encrypt), sealed);  // OAEP is randomized

  auto opened = platform_crypt(*key, crypto::view(*sealed), Crypt::decrypt);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(text_of(*opened), secret);

  crypto::SecretBytes flipped = *sealed;
  // One flipped bit inside the ciphertext must make decryption fail with a status code rather than
  // return altered bytes.
  flipped[100] ^= 0x01;
  auto refused = platform_crypt(*key, crypto::view(flipped), Crypt::decrypt);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), MatchesRegex("decrypt: 0x[0-9a-f]{8}"));
}

TEST_F(PlatformKeyOnSwtpm, AnExistingNameIsOpenedWhateverItsAlgorithm) {
  ASSERT_TRUE(open_or_create_platform_key(*provider_, "shared-name", true));
  // The file is kept so the test can show that the second call did not rewrite it.
  const std::string stored = test::read_file(key_file("shared-name"));

  auto key = open_or_create_platform_key(*provider_, "shared-name", false);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(test::read_file(key_file("shared-name")), stored);
  // An RSA key's public blob does not fit the 72 bytes of a P-256 blob.
  auto point = export_platform_public_key(*key);
  ASSERT_FALSE(point);
  // The export fails with a library status in hex rather than returning a point of the wrong size.
  EXPECT_EQ(point.error(), "export public key: 0x80090028");
  auto signature = platform_sign_hash(*key, digest_of("x"));
  ASSERT_FALSE(signature);
  EXPECT_THAT(signature.error(), MatchesRegex("sign: 0x[0-9a-f]{8}"));

  ASSERT_TRUE(open_or_create_platform_key(*provider_, "signing-name", false));
  // The reverse case: a signing key reopened with the decrypt flag is still a signing key and
  // cannot decrypt.
  auto signing = open_or_create_platform_key(*provider_, "signing-name", true);
  ASSERT_TRUE(signing) << signing.error();
  auto decrypted = platform_crypt(*signing, std::string(256, '\x01'), Crypt::decrypt);
  ASSERT_FALSE(decrypted);
  EXPECT_THAT(decrypted.error(), MatchesRegex("decrypt: 0x[0-9a-f]{8}"));
}

TEST_F(PlatformKeyOnSwtpm, ADeletedKeyFailsAtOpen) {
  auto key = open_or_create_platform_key(*provider_, "short-lived", false);
  ASSERT_TRUE(key) << key.error();
  // delete_key removes the key file, so a later open through the same provider finds nothing.
  ASSERT_TRUE(key->provider_key().delete_key());
  EXPECT_FALSE(fs::exists(key_file("short-lived")));
  auto opened = open_platform_key(*provider_, "short-lived");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "open platform key: 0x80090016");
}

TEST_F(PlatformKeyOnSwtpm, NamesAndKeyFilesThatCannotBeUsed) {
  fs::create_directories(root_.path() / "keys");
  // The planted files are: text after the KVXK prefix, a file past the 4 KiB limit, a key with an
  // empty public area, and a FIFO.
  test::write_file(key_file("broken"), "KVXK garbage");
  test::write_file(key_file("huge"), "KVXK" + std::string(4096, 'x'));
  // An RSA key file whose public area has size 0: the library would read it as a key.
  test::write_file(key_file("empty-public"), std::string("KVXK\0\1\0\0\0\1\0", 11));
  ASSERT_EQ(::mkfifo(key_file("fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string key_name;
    bool create;
    const char* error;
  };
  // Failures from open_platform_key carry the prefix "open platform key", and failures from
  // open_or_create_platform_key carry "platform key". Each case expects one exact status.
  const Case cases[] = {
      {"path in the name, open", "../escape", false, "open platform key: 0x80090016"},
      {"path in the name, create", "a/b", true, "platform key: 0x80090027"},
      {"name of 65 characters", std::string(65, 'k'), true, "platform key: 0x80090027"},
      {"empty name", "", true, "platform key: 0x80090027"},
      {"malformed key file, open", "broken", false, "open platform key: 0x80090005"},
      {"key file over 4 KiB, open", "huge", false, "open platform key: 0x80090005"},
      {"key file with an empty public area, open", "empty-public", false, "open platform key: 0x80090005"},
      // A blocking open would wait for ever for a writer.
      {"FIFO as key file, open", "fifo", false, "open platform key: 0x80090005"},
      // An unreadable key is never replaced.
      {"malformed key file, create", "broken", true, "platform key: 0x80070011"},
  };
  for (const auto& c : cases) {
    auto key = c.create ? open_or_create_platform_key(*provider_, c.key_name, false)
                        : open_platform_key(*provider_, c.key_name);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error(), c.error) << c.name;
  }
  // The malformed file is left untouched after the failed create.
  EXPECT_EQ(test::read_file(key_file("broken")), "KVXK garbage");
  // 64 characters is the longest accepted name, one below the refused 65.
  EXPECT_TRUE(open_or_create_platform_key(*provider_, std::string(64, 'k'), false));
}

// The platform folder and its keys folder are made root-only at each use, and refused when another
// user owns them.
TEST_F(PlatformKeyOnSwtpm, KeyFoldersAreRootOnlyAtEachUse) {
  // A key must exist so that the open in each case has something to find.
  ASSERT_TRUE(open_or_create_platform_key(*provider_, "kept", false));
  const fs::path keys = root_.path() / "keys";
  struct Case {
    const char* name;
    fs::path folder;
    unsigned mode;
    uid_t owner;
    bool usable;
  };
  const Case cases[] = {
      {"platform folder 0755", root_.path(), 0755, 0, true},
      {"keys folder 0777", keys, 0777, 0, true},
      {"platform folder of another user", root_.path(), 0700, 1, false},
      {"keys folder of another user", keys, 0777, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(c.folder.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    // Each case runs both an open of the existing key and a create of a new one, so both paths
    // check the folders.
    auto opened = open_platform_key(*provider_, "kept");
    auto created = open_or_create_platform_key(*provider_, "new-one", false);
    struct stat st {};
    ASSERT_EQ(::stat(c.folder.c_str(), &st), 0);
    if (c.usable) {
      EXPECT_TRUE(opened) << opened.error();
      EXPECT_TRUE(created) << created.error();
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), "open platform key: 0x8007000d");
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error(), "platform key: 0x8007000d");
    }
    // Only ownership needs restoring: in usable cases the call has already reset the mode to 0700.
    ASSERT_EQ(::chown(c.folder.c_str(), 0, 0), 0);
  }
}

TEST_F(PlatformKeyOnSwtpm, AKeyOfAnotherTpmDoesNotOpen) {
  ASSERT_TRUE(open_or_create_platform_key(*provider_, "moved", false));
  test::Swtpm other_tpm;
  test::TempDir other_root;
  // The key file is copied byte for byte, yet the second TPM refuses it, so a key file only works
  // with the TPM that made it.
  test::write_file(other_root / "keys" / "moved.tpmkey", test::read_file(key_file("moved")));
  auto other = platform::os::make_tpm_key_provider(other_tpm.connection(), other_root.path());
  auto opened = open_platform_key(*other, "moved");
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), MatchesRegex("open platform key: 0x[0-9a-f]{8}"));
}

// A TPM that stops answering (stopped, not ended) fails each call once its response time is up:
// the simulator's connection set-up already waits for an answer. Without the time-out each of
// these would wait for ever, and the test's own time-out would end it.
TEST(PlatformKeyOnAFrozenTpm, EveryCallFailsOnceTheResponseTimeIsUp) {
  test::Swtpm tpm;
  test::TempDir root;
  // A 300 ms response limit keeps each frozen call short.
  auto provider = platform::os::make_tpm_key_provider(tpm.connection(), root.path(), std::chrono::milliseconds(300));
  auto signing = open_or_create_platform_key(*provider, "signing", false);
  auto decrypting = open_or_create_platform_key(*provider, "decrypting", true);
  ASSERT_TRUE(signing) << signing.error();
  ASSERT_TRUE(decrypting) << decrypting.error();
  // Both keys are made before the freeze, so sign and encrypt fail at the TPM and not for lack of
  // a key.
  tpm.freeze();

  struct Case {
    const char* name;
    // Every call yields a Result<std::string> so one loop can check them all; the open, create and
    // encrypt lambdas turn success into an empty string.
    std::function<Result<std::string>()> call;
  };
  const Case cases[] = {
      {"open", [&]() -> Result<std::string> {
         auto key = open_platform_key(*provider, "signing");
         if (!key) return fail(key.error());
         return std::string();
       }},
      {"create", [&]() -> Result<std::string> {
         auto key = open_or_create_platform_key(*provider, "new", false);
         if (!key) return fail(key.error());
         return std::string();
       }},
      {"sign", [&] { return platform_sign_hash(*signing, digest_of("message")); }},
      {"encrypt", [&]() -> Result<std::string> {
         auto sealed = platform_crypt(*decrypting, "secret", Crypt::encrypt);
         if (!sealed) return fail(sealed.error());
         return std::string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.call();
    ASSERT_FALSE(result);
    // Only a hex status is required here; which status a time-out gives is not pinned.
    EXPECT_THAT(result.error(), MatchesRegex(".*0x[0-9a-f]{8}"));
  }
}

TEST(PlatformKeyWithoutTpm, FailsAtTheProviderWithTheLibraryStatusAndSilently) {
  test::TempDir root;
  // Two ways of having no TPM: a connection that nobody answers, and a device path that does not
  // exist.
  for (const std::string& connection : {test::unreachable_tpm_connection(), std::string("device:/nonexistent/tpmrm0")}) {
    auto provider = platform::os::make_tpm_key_provider(connection, root.path());
    ::testing::internal::CaptureStderr();
    auto created = open_or_create_platform_key(*provider, "KVX-device-0000000000000000", false);
    auto opened = open_platform_key(*provider, "KVX-device-0000000000000000");
    // The failure must be silent: nothing may reach standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << connection;
    ASSERT_FALSE(created);
    ASSERT_FALSE(opened);
    EXPECT_THAT(created.error(), MatchesRegex("open platform provider: 0x[0-9a-f]{8}")) << connection;
    // Both calls fail identically at the provider, before any key name matters.
    EXPECT_EQ(opened.error(), created.error());
    // A zero status would mean the failure had lost its cause.
    EXPECT_NE(created.error(), "open platform provider: 0x00000000");
  }
  // A provider that cannot reach its TPM creates no keys folder.
  EXPECT_FALSE(fs::exists(root.path() / "keys"));
}

}  // namespace
}  // namespace kvx::platform_key
