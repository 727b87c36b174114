/*
 * Checks the file-backed QWORD key store, which is laid out like registry paths under a root
 * folder. Each key path becomes nested folders, and each value becomes a name.qword file of eight
 * bytes, least significant byte first. Tests use a fresh temporary root through the RegistryFiles
 * fixture and usually reopen the key for each call. They cover creation, raise-only writes, repair
 * and refusal of folder permissions, values of the wrong size, concurrent writers, and names that
 * would escape the key.
 */
#include "platform/linux/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kvx::platform::os {
namespace {

class RegistryFiles : public ::testing::Test {
 protected:
  // The folder kConsentKeyPath maps to under the root; tests build paths into it directly to plant
  // or inspect value files.
  std::filesystem::path folder() const { return dir / "HKLM/SOFTWARE/Kestovane/Consent"; }
  // Opens a new handle on each call, so later reads see what is on disk rather than anything one
  // handle keeps.
  std::shared_ptr<QwordKey> key() const { return open_qword_key(dir.path(), kConsentKeyPath); }
  test::TempDir dir;
};

// Keeps only the permission and special bits; lstat judges a symlink itself rather than its
// target.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(RegistryFiles, MissingValueReadsZeroAndRaiseCreatesTheKey) {
  auto consent = key();
  EXPECT_EQ(consent->read_qword("telemetry"), 0u);
  // The distinct bytes make the byte order visible in the file: 0x08 comes first, 0x01 last.
  ASSERT_TRUE(consent->raise_qword("telemetry", 0x0102030405060708ULL));
  EXPECT_EQ(consent->read_qword("telemetry"), 0x0102030405060708ULL);
  EXPECT_EQ(test::read_file(folder() / "telemetry.qword"), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(dir / "HKLM"), 0700u);
  EXPECT_EQ(mode_of(folder() / "telemetry.qword"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(folder() / "telemetry.tmp"));
}

// Every folder from the root down is made root-only at each use; one owned by another user makes
// the value unreadable (0) and unwritable.
TEST_F(RegistryFiles, KeyFoldersAreRootOnlyAtEachUse) {
  // A value is written first so that usable cases read 4 and unusable ones read 0.
  ASSERT_TRUE(key()->raise_qword("telemetry", 4));
  struct Case {
    const char* name;
    std::filesystem::path folder;
    unsigned mode;
    uid_t owner;
    bool usable;
  };
  const Case cases[] = {
      {"root 0755", dir.path(), 0755, 0, true},
      {"key folder 0777", folder(), 0777, 0, true},
      {"root of another user", dir.path(), 0700, 1, false},
      {"middle folder of another user", dir / "HKLM" / "SOFTWARE", 0777, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // uid 1 is a user other than root; chown to it needs the test to run as root.
    ASSERT_EQ(::chown(c.folder.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    // A root-owned folder with looser modes is still used, and the raise resets it to 0700. A
    // folder owned by another user makes the read give 0 and the raise fail with EACCES.
    EXPECT_EQ(key()->read_qword("telemetry"), c.usable ? 4u : 0u);
    const auto raised = key()->raise_qword("telemetry", 4);
    if (c.usable) {
      EXPECT_TRUE(raised);
      EXPECT_EQ(mode_of(c.folder), 0700u);
    } else {
      ASSERT_FALSE(raised);
      EXPECT_EQ(raised.error(), "Permission denied (os error 13)");
    }
    // Root ownership is restored before the next case, so one case's owner does not carry into the
    // next.
    ASSERT_EQ(::chown(c.folder.c_str(), 0, 0), 0);
  }
}

TEST_F(RegistryFiles, NeverLowers) {
  auto consent = key();
  ASSERT_TRUE(consent->raise_qword("network_probe", 9));
  // A lower raise still succeeds but leaves the higher stored value in place.
  ASSERT_TRUE(consent->raise_qword("network_probe", 5));
  EXPECT_EQ(consent->read_qword("network_probe"), 9u);
  EXPECT_EQ(consent->read_qword("telemetry"), 0u);
}

TEST_F(RegistryFiles, ValueOfAnotherSizeReadsZeroAndIsReplacedByARaise) {
  // Files of 0, 7 and 9 bytes are not eight-byte values, so each reads as 0; a raise then
  // overwrites the bad file.
  for (const char* bytes : {"", "1234567", "123456789"}) {
    test::write_file(folder() / "telemetry.qword", bytes);
    EXPECT_EQ(key()->read_qword("telemetry"), 0u) << bytes;
  }
  ASSERT_TRUE(key()->raise_qword("telemetry", 3));
  EXPECT_EQ(key()->read_qword("telemetry"), 3u);
}

TEST_F(RegistryFiles, ConcurrentRaisesKeepTheHighest) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      auto own = key();
      // Thread t writes 4v+t for v from 1 to 200. The highest value over all threads is 4*200+3 =
      // 803, so the final read shows that no concurrent lower write won.
      for (std::uint64_t v = 1; v <= 200; ++v) ASSERT_TRUE(own->raise_qword("telemetry", v * 4 + t));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(key()->read_qword("telemetry"), 803u);
}

TEST_F(RegistryFiles, UnwritableRootGivesTheSystemError) {
  test::write_file(dir / "blocked", "");
  // The root is a plain file, so creating folders under it fails with ENOTDIR. The raise returns
  // that error text, and the read gives 0.
  auto consent = open_qword_key(dir / "blocked", kConsentKeyPath);
  const auto raised = consent->raise_qword("telemetry", 1);
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error(), "Not a directory (os error 20)");
  EXPECT_EQ(consent->read_qword("telemetry"), 0u);
}

TEST_F(RegistryFiles, NamesThatWouldLeaveTheKeyAreRefused) {
  // Empty, parent-relative, nested and dot-leading names are refused for writing and read as 0.
  for (const char* name : {"", "../x", "a/b", ".hidden"}) {
    EXPECT_FALSE(key()->raise_qword(name, 1)) << name;
    EXPECT_EQ(key()->read_qword(name), 0u) << name;
  }
}

}  // namespace
}  // namespace kvx::platform::os
