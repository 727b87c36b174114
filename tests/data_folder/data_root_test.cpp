/*
 * Tests prepare_data_root, harden_dir, the service data path and the descriptor-text parser. Each
 * DataRootTest gets a fresh temporary directory with a data root inside it and the logs folder
 * that logs_folder derives from that root. A test builds a tree, runs prepare_data_root once, then
 * checks modes with lstat and the lines in errors.log. Links in the tree must be deleted, not
 * followed, folders must end at 0700 and files at 0600, and mounted sub-folders must not be
 * entered. The walk must also finish on a wide tree under a low open-file limit.
 */
#include "data_folder/data_root.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "data_folder/access_rules.h"
#include "data_folder/log_files.h"
#include "support/mount_namespace.h"
#include "support/temp_dir.h"

namespace kvx::data_folder {
namespace {

namespace fs = std::filesystem;

// Returns the rwx, setuid, setgid and sticky bits of the path itself, without following a link. A
// failed lstat fails the test, and the zeroed stat then yields 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Members initialise in declaration order. tmp must exist before root is built from it, and logs
// comes from logs_folder(root), so reordering them would read a member that is not yet built.
class DataRootTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path root = tmp / "Kestovane";
  fs::path logs = logs_folder(root);
  std::string errors() { return test::read_file(logs / "errors.log"); }
};

// A folder link and a file link sit inside the root, each pointing outside it to a canary. After
// the walk both links are gone, while the targets keep their content and their 0644 mode. So the
// walk neither follows a link nor changes rights through one.
TEST_F(DataRootTest, LinksInsideAreRemovedWithoutTouchingWhatTheyPointTo) {
  test::write_file(tmp / "outside-dir" / "canary", "dir canary");
  test::write_file(tmp / "outside-file", "file canary");
  test::write_file(root / "device" / "device_id", "d-1");
  fs::create_directory_symlink(tmp / "outside-dir", root / "device" / "junction");
  fs::create_symlink(tmp / "outside-file", root / "link.json");
  fs::permissions(tmp / "outside-file", fs::perms(0644));

  prepare_data_root(root, logs);

  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "device" / "junction")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link.json")));
  EXPECT_EQ(test::read_file(tmp / "outside-dir" / "canary"), "dir canary");
  EXPECT_EQ(test::read_file(tmp / "outside-file"), "file canary");
  EXPECT_EQ(mode_of(tmp / "outside-file"), 0644u) << "the link's target keeps its rights";

  // Listing order is the file system's, so compare the set of lines.
  const std::string log = errors();
  EXPECT_NE(log.find("data directory: removed reparse point " + (root / "device" / "junction").string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("data directory: removed reparse point " + (root / "link.json").string() + "\n"),
            std::string::npos)
      << log;
  // Exactly two newline characters means only the two removal lines were logged, in either order.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

// Starts with 04777 on a file and 0777 on a folder. After the walk these become 0600 and 0700, and
// the logs folder exists.
TEST_F(DataRootTest, EveryFolderAndFileGetsTheRootOnlyRules) {
  test::write_file(root / "device" / "device_id", "d-1");
  test::write_file(root / "consent.json", "{}");
  fs::permissions(root / "consent.json", fs::perms(04777));
  fs::permissions(root / "device", fs::perms(0777));

  prepare_data_root(root, logs);

  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "device"), 0700u);
  EXPECT_EQ(mode_of(root / "device" / "device_id"), 0600u);
  EXPECT_EQ(mode_of(root / "consent.json"), 0600u) << "setuid and group/other bits are removed";
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_FALSE(fs::exists(logs / "errors.log")) << "a clean walk logs nothing";
}

// The unit's state folder is a bind mount inside the service's sandbox, and so may a sub-folder
// be: each still gets the folder rule, and the walk does not go into a mounted sub-folder.
TEST_F(DataRootTest, FoldersThatAreMountPointsGetTheFolderRule) {
  // Bind mounts need root, so an unprivileged run fails here rather than skipping.
  ASSERT_EQ(geteuid(), 0u) << "mounting needs root";
  test::write_file(root / "models" / "inside", "x");
  fs::permissions(root, fs::perms(0755));
  fs::permissions(root / "models", fs::perms(0755));
  fs::permissions(root / "models" / "inside", fs::perms(0644));
  // Both mounts are made inside a private mount namespace so they end with it. The lambda reports
  // false, without running the walk, when either bind fails.
  ASSERT_TRUE(test::in_private_mount_namespace([&] {
    if (!test::bind_onto_itself(root.c_str()) || !test::bind_onto_itself((root / "models").c_str())) return false;
    prepare_data_root(root, logs);
    return true;
  }));
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "models"), 0700u);
  // The file under the mounted sub-folder keeps its 0644, which shows the walk stopped at that
  // mount.
  EXPECT_EQ(mode_of(root / "models" / "inside"), 0644u) << "a mounted folder is not walked into";
}

// Builds 300 sub-folders under a 64-descriptor soft limit. A walk that held one open handle per
// waiting folder would run out of descriptors and log errors. An absent errors.log and the last
// blob at 0600 show that the walk finished.
TEST_F(DataRootTest, AWideTreeNeedsNoHandlePerWaitingFolder) {
  for (int i = 0; i < 300; ++i) test::write_file(root / "blobs" / std::to_string(i) / "blob", "x");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  prepare_data_root(root, logs);
  // Restores the original limit before the checks, so later tests run with it.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(fs::exists(logs / "errors.log")) << errors();
  EXPECT_EQ(mode_of(root / "blobs" / "299" / "blob"), 0600u);
}

// The root itself is a link to an outside folder. The logs folder is therefore passed as a
// separate real folder. The target's file keeps 0644, and exactly one line is logged.
TEST_F(DataRootTest, ARootThatIsALinkIsLeftAloneAndLoggedOnce) {
  test::write_file(tmp / "elsewhere" / "canary", "x");
  fs::permissions(tmp / "elsewhere" / "canary", fs::perms(0644));
  fs::create_directory_symlink(tmp / "elsewhere", root);
  const fs::path real_logs = tmp / "logs";
  fs::create_directory(real_logs);

  prepare_data_root(root, real_logs);

  EXPECT_EQ(mode_of(tmp / "elsewhere" / "canary"), 0644u);
  EXPECT_EQ(test::read_file(real_logs / "errors.log"),
            "data directory ACL: data root " + root.string() + " is a reparse point\n");
}

// The root component of the device path is a link. harden_dir fails, names that component, and
// creates nothing in the link's target.
TEST_F(DataRootTest, HardenDirRefusesAPathThroughALinkAndCreatesNothing) {
  fs::create_directory(tmp / "target");
  fs::create_directory_symlink(tmp / "target", root);
  const auto device = root / "device";

  const auto result = harden_dir(device);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "device directory contains a reparse point: " + root.string());
  EXPECT_FALSE(fs::exists(tmp / "target" / "device"));
}

TEST_F(DataRootTest, HardenDirCreatesTheFolderForRootOnly) {
  const auto device = root / "device";
  ASSERT_TRUE(harden_dir(device).has_value());
  EXPECT_EQ(mode_of(device), 0700u);
}

// service_data_root appends the fixed folder name to the base it is given.
TEST(DataRoot, IsKestovaneInProgramData) {
  EXPECT_EQ(service_data_root("/var/lib"), fs::path("/var/lib/Kestovane"));
}

// Each case holds a descriptor text, its flags, whether parsing succeeds, and whether root is set
// as owner. The root folder text gives an owner with the root flags but none with the hardened
// flags, so set_owner_root depends on the flags too. Every rejected text gives the same error
// string.
TEST(AccessRules, ReadsTheAgentsDescriptorTexts) {
  struct Case {
    std::string_view sddl;
    std::uint32_t flags;
    bool ok;
    bool owner;
  } cases[] = {
      {kRootFolderRule, kRootRuleFlags, true, true},
      {kRootFileRule, kRootRuleFlags, true, true},
      {kHardenedFolderRule, kHardenedRuleFlags, true, false},
      {kRootFolderRule, kHardenedRuleFlags, true, false},
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)", kHardenedRuleFlags, true, false},
      {"O:BAD:(A;;FA;;;SY)", kRootRuleFlags, false, false},
      {"D:P(A;;FA;;;WD)", kHardenedRuleFlags, false, false},
      {"D:P(D;;FA;;;SY)", kHardenedRuleFlags, false, false},
      {"D:P", kHardenedRuleFlags, false, false},
      {"garbage", kHardenedRuleFlags, false, false},
  };
  for (const auto& c : cases) {
    const auto rule = parse_sddl(c.sddl, c.flags);
    ASSERT_EQ(rule.has_value(), c.ok) << c.sddl;
    if (c.ok) {
      EXPECT_EQ(rule->set_owner_root, c.owner) << c.sddl;
    } else {
      EXPECT_EQ(rule.error(), "security descriptor");
    }
  }
}

// apply_sddl on a missing path fails with a message holding the path, the OS error text and errno
// 2.
TEST(AccessRules, ApplyNamesThePathOnFailure) {
  test::TempDir tmp;
  const auto missing = tmp / "missing";
  const auto result = apply_sddl(missing, kRootFileRule, kRootRuleFlags);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "set ACL on " + missing.string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kvx::data_folder
