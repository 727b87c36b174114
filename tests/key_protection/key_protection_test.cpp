/*
 * Tests machine-bound key protection: key files written encrypted through a temporary file and a
 * rename, blobs sealed with AES-256-GCM under a key derived by HKDF from a 32-byte root-only
 * machine secret, and one fixed error text for any blob that does not open. It also checks that
 * the secret and its folder are refused when their owner, mode, type or size is wrong, and that
 * file errors name the stage that failed. A fresh protector is made wherever a check needs one
 * that has cached nothing, so the secret is read from disk again. The ownership checks expect uid
 * 0 and chown to user 1, so the suite has to run as root.
 */
#include "key_protection/key_protection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "crypto/hkdf.h"
#include "openssl_support/openssl_check.h"
#include "platform/linux/machine_protect/machine_protector.h"
#include "platform/linux/random.h"
#include "support/temp_dir.h"

namespace kvx::key_protection {
namespace {

namespace fs = std::filesystem;

// The 19-byte prefix plus 181 'k's makes exactly 200 bytes, and the prefix is searched for in the
// written file to show the plaintext is not stored.
const std::string kSecretBytes = "a 200-byte secret: " + std::string(181, 'k');

class KeyProtection : public ::testing::Test {
 protected:
  std::unique_ptr<platform::MachineProtector> protector_at(const fs::path& root) {
    return platform::os::make_machine_protector(root, platform::os::system_random());
  }
  fs::path root() const { return dir_ / "platform"; }
  fs::path secret_path() const { return root() / "machine.secret"; }

  test::TempDir dir_;
  // Created when the fixture is built, after dir_ because members initialize in declaration order;
  // the platform folder itself does not exist until the first protect.
  std::unique_ptr<platform::MachineProtector> protector_ = protector_at(root());
};

std::string text_of(const crypto::SecretBytes& bytes) { return std::string(crypto::view(bytes)); }

TEST_F(KeyProtection, KeyFileRoundTrip) {
  const fs::path key = dir_ / "device" / "device.key";
  fs::create_directories(key.parent_path());
  ASSERT_TRUE(write_protected_key_file(*protector_, key, kSecretBytes));
  // The write goes through device.tmp beside the key, and a successful rename must leave no
  // temporary file behind.
  EXPECT_FALSE(fs::exists(dir_ / "device" / "device.tmp"));
  EXPECT_EQ(test::read_file(key).find("a 200-byte secret"), std::string::npos);

  auto read = read_protected_key_file(*protector_, key);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(text_of(*read), kSecretBytes);
  // Another process on the same computer starts with nothing cached.
  auto again = read_protected_key_file(*protector_at(root()), key);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(text_of(*again), kSecretBytes);
}

TEST_F(KeyProtection, ProtectCreatesARootOnlySecretAndAnOpenBlobFormat) {
  auto blob = dpapi_protect(*protector_, kSecretBytes, kModelKeyLabel);
  ASSERT_TRUE(blob) << blob.error();

  // The secret must be a regular 0600 file owned by root, exactly 32 bytes, and the only entry in
  // a 0700 folder.
  struct stat folder {}, secret {};
  ASSERT_EQ(::stat(root().c_str(), &folder), 0);
  ASSERT_EQ(::lstat(secret_path().c_str(), &secret), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISREG(secret.st_mode));
  EXPECT_EQ(secret.st_mode & 07777, 0600u);
  EXPECT_EQ(secret.st_uid, 0u);
  EXPECT_EQ(secret.st_size, 32);
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);

  // Version byte, 12-byte nonce, ciphertext, 16-byte tag, sealed under HKDF of the secret.
  ASSERT_EQ(blob->size(), 1 + 12 + kSecretBytes.size() + 16);
  EXPECT_EQ((*blob)[0], '\x01');
  // HKDF-SHA256 with an empty salt and a fixed info string gives the 32-byte AES-256 key, so the
  // test can rebuild the key from the secret file alone.
  const auto key = crypto::hkdf_sha256(test::read_file(secret_path()), "", "kvx machine protect v1", 32);
  // The associated data ties a blob to its label, with a NUL between the fixed prefix and the
  // label, so a blob made for one label fails under another.
  const std::string associated = std::string("kvx-mp-v1") + '\0' + std::string(kModelKeyLabel);
  // Opening it independently with OpenSSL checks the layout: nonce in bytes 1 to 12, then
  // ciphertext with the tag from byte 13 on.
  EXPECT_EQ(test::openssl::aes_256_gcm_open(crypto::view(key), blob->substr(1, 12), associated, blob->substr(13)),
            kSecretBytes);

  // Two blobs of the same bytes differ: every blob has its own nonce.
  EXPECT_NE(dpapi_protect(*protector_, kSecretBytes, kModelKeyLabel), blob);
}

// Every failure gives the same message, so a caller cannot tell which check rejected the blob.
TEST_F(KeyProtection, EveryAlteredOrForeignBlobGivesTheFixedText) {
  const std::string blob = *dpapi_protect(*protector_, kSecretBytes, kDeviceKeyLabel);
  test::TempDir other_machine;
  auto other = protector_at(other_machine.path());
  const std::string foreign = *dpapi_protect(*other, kSecretBytes, kDeviceKeyLabel);

  struct Case {
    const char* name;
    std::string blob;
    std::string_view label;
  };
  // "only a header" is 29 bytes, the version, nonce and tag lengths (1 + 12 + 16) with no
  // ciphertext.
  std::vector<Case> cases = {
      {"other label", blob, kModelKeyLabel},
      {"truncated by one byte", blob.substr(0, blob.size() - 1), kDeviceKeyLabel},
      {"one byte more", blob + "x", kDeviceKeyLabel},
      {"another machine secret", foreign, kDeviceKeyLabel},
      {"empty", "", kDeviceKeyLabel},
      {"only a header", blob.substr(0, 29), kDeviceKeyLabel},
  };
  // Flipping bit 0x40 at byte 0, 5, 20 and the last byte corrupts the version, the nonce, the
  // ciphertext and the tag in turn.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{20}, blob.size() - 1}) {
    std::string flipped = blob;
    flipped[at] ^= 0x40;
    cases.push_back({"flipped byte", flipped, kDeviceKeyLabel});
  }
  for (const auto& c : cases) {
    auto opened = dpapi_unprotect(*protector_, c.blob, c.label);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), "DPAPI unprotect failed (wrong machine, entropy or tampered file)") << c.name;
  }
  // The untouched blob still opens, so each failure above comes from its alteration and not from a
  // broken protector.
  EXPECT_TRUE(dpapi_unprotect(*protector_, blob, kDeviceKeyLabel));
}

// Only protect creates the secret; unprotecting with nothing on disk fails with the fixed text and
// leaves the platform folder absent.
TEST_F(KeyProtection, UnprotectNeverCreatesTheSecret) {
  auto opened = dpapi_unprotect(*protector_, std::string(40, 'x'), kDeviceKeyLabel);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kUnprotectFailed);
  EXPECT_FALSE(fs::exists(root()));
}

// Each case restores a good 0600 secret and confirms it opens before spoiling it, then uses a
// fresh protector, so the failure is due to the spoiling alone; unprotect keeps its fixed text
// while protect reports the OS error.
TEST_F(KeyProtection, RefusesAMachineSecretThatIsNotRootOnly) {
  const std::string blob = *dpapi_protect(*protector_, kSecretBytes, kDeviceKeyLabel);
  const std::string secret = test::read_file(secret_path());

  struct Case {
    const char* name;
    void (*spoil)(const fs::path&);
    const char* protect_error;
  };
  const Case cases[] = {
      {"mode 0644", [](const fs::path& p) { fs::permissions(p, fs::perms(0644)); },
       "DPAPI protect failed: Permission denied (os error 13)"},
      {"mode 0640", [](const fs::path& p) { fs::permissions(p, fs::perms(0640)); },
       "DPAPI protect failed: Permission denied (os error 13)"},
      {"owned by another user", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 1, 1), 0); },
       "DPAPI protect failed: Permission denied (os error 13)"},
      {"31 bytes", [](const fs::path& p) { fs::resize_file(p, 31); },
       "DPAPI protect failed: Invalid argument (os error 22)"},
      {"a FIFO", [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "DPAPI protect failed: Invalid argument (os error 22)"},
      {"a link to a good secret",
       [](const fs::path& p) {
         fs::rename(p, p.parent_path() / "real.secret");
         // The link points at a valid secret, yet the ELOOP error shows the path is refused for
         // being a link.
         fs::create_symlink(p.parent_path() / "real.secret", p);
       },
       "DPAPI protect failed: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing real.secret undoes the rename left by the link case.
    fs::remove(secret_path());
    fs::remove(root() / "real.secret");
    test::write_file(secret_path(), secret);
    fs::permissions(secret_path(), fs::perms(0600));
    ASSERT_TRUE(dpapi_unprotect(*protector_at(root()), blob, kDeviceKeyLabel));

    c.spoil(secret_path());
    auto fresh = protector_at(root());
    auto opened = dpapi_unprotect(*fresh, blob, kDeviceKeyLabel);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kUnprotectFailed);
    auto protected_blob = dpapi_protect(*fresh, kSecretBytes, kDeviceKeyLabel);
    ASSERT_FALSE(protected_blob);
    EXPECT_EQ(protected_blob.error(), c.protect_error);
  }
}

// The platform folder is made root-only at each use, and refused when another user owns it.
TEST_F(KeyProtection, ThePlatformFolderIsRootOnlyAtEachUse) {
  const std::string blob = *dpapi_protect(*protector_, kSecretBytes, kDeviceKeyLabel);
  struct Case {
    const char* name;
    unsigned mode;
    uid_t owner;
    bool usable;
  };
  const Case cases[] = {
      {"0755", 0755, 0, true},
      {"0777", 0777, 0, true},
      {"0700 of another user", 0700, 1, false},
      {"0777 of another user", 0777, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A loose mode on a root-owned folder is tightened back to 0700 by the next use; a folder
    // owned by another user is refused with EACCES and keeps the mode set here.
    ASSERT_EQ(::chown(root().c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(root().c_str(), c.mode), 0);
    auto fresh = protector_at(root());
    auto protected_blob = dpapi_protect(*fresh, kSecretBytes, kDeviceKeyLabel);
    EXPECT_EQ(dpapi_unprotect(*protector_at(root()), blob, kDeviceKeyLabel).has_value(), c.usable);
    struct stat st {};
    ASSERT_EQ(::stat(root().c_str(), &st), 0);
    if (c.usable) {
      EXPECT_TRUE(protected_blob);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      ASSERT_FALSE(protected_blob);
      EXPECT_EQ(protected_blob.error(), "DPAPI protect failed: Permission denied (os error 13)");
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
  }
}

TEST_F(KeyProtection, FileErrorsCarryTheirStage) {
  // Each error is prefixed with its stage, such as read, write or rename, followed by the OS error
  // text.
  auto missing = read_protected_key_file(*protector_, dir_ / "device.key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read: No such file or directory (os error 2)");

  // A FIFO would block a blocking open for ever, and a read once a writer holds it open; it is
  // refused unread in both states. A huge file is refused unread.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.key").c_str(), 0600), 0);
  auto fifo = read_protected_key_file(*protector_, dir_ / "fifo.key");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "read: Invalid argument (os error 22)");
  // Opening a FIFO read-write does not block and keeps a writer end open, the second state named
  // in the comment above.
  const int writer = ::open((dir_ / "fifo.key").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  fifo = read_protected_key_file(*protector_, dir_ / "fifo.key");
  ::close(writer);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "read: Invalid argument (os error 22)");
  // One byte over 64 KiB is refused with EFBIG before anything is read.
  test::write_file(dir_ / "huge.key", std::string(64 * 1024 + 1, 'x'));
  auto huge = read_protected_key_file(*protector_, dir_ / "huge.key");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "read: File too large (os error 27)");

  auto no_folder = write_protected_key_file(*protector_, dir_ / "absent" / "device.key", kSecretBytes);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "write: No such file or directory (os error 2)");

  // A move that fails leaves the temporary file behind.
  test::write_file(dir_ / "device.key" / "occupied", "x");
  // device.key is now a non-empty directory, so the rename after the temporary file is written
  // fails with EISDIR.
  auto blocked = write_protected_key_file(*protector_, dir_ / "device.key", kSecretBytes);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "rename: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "device.tmp"));

  test::write_file(dir_ / "plain-file", "not a folder");
  // A protector rooted at a regular file cannot make its folder there and fails with ENOTDIR.
  auto unprotectable = dpapi_protect(*protector_at(dir_ / "plain-file"), kSecretBytes, kDeviceKeyLabel);
  ASSERT_FALSE(unprotectable);
  EXPECT_EQ(unprotectable.error(), "DPAPI protect failed: Not a directory (os error 20)");
}

}  // namespace
}  // namespace kvx::key_protection
