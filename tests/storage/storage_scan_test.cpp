#include "storage/storage_scan.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/linux/file_tree.h"
#include "support/fake_clock.h"
#include "support/open_watch.h"
#include "support/temp_dir.h"

namespace kvx::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'797'000'000;
constexpr std::int64_t kDay = 86'400;

class StorageScan : public ::testing::Test {
 protected:
  void SetUp() override { clock.set_unix_seconds(kNow); }
  ScanPlaces places() const { return ScanPlaces{{dir / "home", dir / "tmp"}, {dir / "tmp"}}; }
  StorageScanReport scan() { return storage_scan(*tree, places(), clock); }
  // A file of `size` bytes filled with `fill`, last written `age` seconds before now.
  fs::path file(const std::string& relative, std::size_t size, char fill = 'a', std::int64_t age = 0) {
    const auto path = dir / relative;
    test::write_file(path, std::string(size, fill));
    const timespec times[2] = {{kNow - age, 0}, {kNow - age, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return path;
  }

  test::TempDir dir;
  test::FakeClock clock;
  std::unique_ptr<platform::FileTree> tree = platform::os::make_file_tree();
};

TEST_F(StorageScan, MissingRootsGiveZeroCountsAndTheReplyForm) {
  const auto report = scan();
  EXPECT_EQ(report.files_scanned, 0u);
  EXPECT_EQ(storage_scan_json(report).dump(),
            R"({"duplicate_bytes":0,"duplicate_groups":0,"files_scanned":0,"ok":true,"old_temp_bytes":0,)"
            R"("old_temp_files":0,"summary":"0 files checked: 0 groups of duplicates (0.0 MB could be freed), 0 old )"
            R"(temporary files (0.0 MB). Nothing was moved or deleted."})");
}

TEST_F(StorageScan, IdenticalFilesInThreeFolders) {
  constexpr std::size_t kTwoMiB = 2 * 1'048'576;
  file("home/alice/a.iso", kTwoMiB);
  file("home/alice/Documents/b.iso", kTwoMiB);
  file("home/bob/c.iso", kTwoMiB);
  file("home/bob/other.iso", kTwoMiB, 'b');  // same size, other content
  file("home/bob/small.txt", 10);
  const auto report = scan();
  EXPECT_EQ(report.files_scanned, 5u);
  EXPECT_EQ(report.duplicate_groups, 1u);
  EXPECT_EQ(report.duplicate_bytes, 4'194'304u);
  EXPECT_EQ(report.summary,
            "5 files checked: 1 groups of duplicates (4.0 MB could be freed), 0 old temporary files (0.0 MB). "
            "Nothing was moved or deleted.");
}

TEST_F(StorageScan, OnlyFilesOfAtLeastOneMebibyteAreCompared) {
  struct Case {
    std::size_t size;
    std::uint64_t groups;
  };
  for (const Case c : {Case{1'048'575, 0}, Case{1'048'576, 1}}) {
    fs::remove_all(dir / "home");
    file("home/u/one", c.size);
    file("home/u/two", c.size);
    const auto report = scan();
    EXPECT_EQ(report.duplicate_groups, c.groups) << c.size;
    EXPECT_EQ(report.duplicate_bytes, c.groups * c.size);
  }
}

TEST_F(StorageScan, LinksAreNotFollowedNorCounted) {
  file("home/u/data/big", 1'048'576);
  file("home/u/copy", 1'048'576);
  fs::create_directory_symlink(dir / "home/u/data", dir / "home/u/data-link");
  fs::create_symlink(dir / "home/u/copy", dir / "home/u/copy-link");
  fs::create_directory_symlink(dir / "home", dir / "home/u/loop");
  const auto report = scan();
  EXPECT_EQ(report.files_scanned, 2u);
  EXPECT_EQ(report.duplicate_groups, 1u);
}

TEST_F(StorageScan, ARootThatIsALinkIsFollowed) {
  file("profiles/u/a", 1);
  fs::create_directory_symlink(dir / "profiles", dir / "home");
  EXPECT_EQ(scan().files_scanned, 1u);
}

TEST_F(StorageScan, FifoInARootNeitherBlocksNorCounts) {
  file("home/u/a", 1);
  fs::create_directories(dir / "home/u");
  ASSERT_EQ(::mkfifo((dir / "home/u/pipe").c_str(), 0600), 0);
  EXPECT_EQ(scan().files_scanned, 1u);
}

TEST_F(StorageScan, AFileReplacedAfterTheWalkIsNotRead) {
  enum class Swap { hard_link, symlink, new_file, fifo };
  for (const Swap swap : {Swap::hard_link, Swap::symlink, Swap::new_file, Swap::fifo}) {
    fs::remove_all(dir / "home");
    fs::remove(dir / "aside");
    const auto kept = file("home/u/kept", 1'048'576);
    const auto swapped = file("home/u/swapped", 1'048'576);
    const auto records = walk_scan_roots(*tree, {dir / "home"});
    ASSERT_EQ(records.size(), 2u);
    // Moved aside rather than removed, so its inode number cannot be handed to the new node.
    fs::rename(swapped, dir / "aside");
    switch (swap) {
      case Swap::hard_link:
        ASSERT_EQ(::link(kept.c_str(), swapped.c_str()), 0);
        break;
      case Swap::symlink:
        fs::create_symlink(kept, swapped);
        break;
      case Swap::new_file:
        file("home/u/swapped", 1'048'576);
        break;
      case Swap::fifo:
        ASSERT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
        break;
    }
    // Every variant puts another node under the name the walk saw, so the pair is never compared.
    EXPECT_EQ(find_duplicates(*tree, records).groups, 0u) << static_cast<int>(swap);
  }
}

TEST_F(StorageScan, SafeOpenRefusesALinkInPlaceOfTheListedFile) {
  const auto target = file("home/u/target", 100);
  const auto records = walk_scan_roots(*tree, {dir / "home"});
  ASSERT_EQ(records.size(), 1u);
  auto root = tree->open_root(dir / "home");
  ASSERT_TRUE(root);
  auto u = (*root)->open_folder("u", records[0].folder->identity);
  ASSERT_TRUE(u) << u.error();
  ASSERT_TRUE((*u)->open_file("target", records[0].identity));
  fs::create_symlink(target, dir / "home/u/link");
  EXPECT_FALSE((*u)->open_file("link", records[0].identity)) << "a link is never opened, even to the right file";
  // A folder swapped for a link above the file is not entered.
  fs::rename(dir / "home/u", dir / "home/v");
  file("home/w/target", 100);
  fs::create_directory_symlink(dir / "home/w", dir / "home/u");
  EXPECT_FALSE((*root)->open_folder("u", records[0].folder->identity));
}

// After the walk, the folder above the listed files is swapped for a link to a folder of the
// user's choosing. Nothing there is opened, not even the very files the walk saw.
TEST_F(StorageScan, AFolderSwappedForALinkAfterTheWalkIsNotEntered) {
  enum class Bait { listed_files, copies, fifos, devices };
  for (const Bait bait : {Bait::listed_files, Bait::copies, Bait::fifos, Bait::devices}) {
    if (bait == Bait::devices && ::geteuid() != 0) continue;  // only root makes device nodes
    for (const char* name : {"home", "aside", "bait"}) fs::remove_all(dir / name);
    file("home/u/docs/one", 1'048'576);
    file("home/u/docs/two", 1'048'576);
    const auto records = walk_scan_roots(*tree, {dir / "home"});
    ASSERT_EQ(records.size(), 2u);
    ASSERT_EQ(find_duplicates(*tree, records).groups, 1u);
    fs::rename(dir / "home/u", dir / "aside");
    const fs::path target = bait == Bait::listed_files ? dir / "aside" : dir / "bait";
    fs::create_directories(target / "docs");
    for (const char* name : {"one", "two"}) {
      const auto path = target / "docs" / name;
      switch (bait) {
        case Bait::listed_files:
          break;
        case Bait::copies:
          file(fs::relative(path, dir.path()), 1'048'576);
          break;
        case Bait::fifos:
          ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
          break;
        case Bait::devices:
          ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << "the null device";
          break;
      }
    }
    fs::create_directory_symlink(target, dir / "home/u");
    test::OpenWatch watch;
    watch.add(target);
    watch.add(target / "docs");
    EXPECT_EQ(find_duplicates(*tree, records).groups, 0u) << static_cast<int>(bait);
    EXPECT_EQ(watch.opened(), std::vector<fs::path>{}) << static_cast<int>(bait);
  }
}

// The real tree, with a hook at the end of each folder's listing and a count of open folders.
class HookedTree final : public platform::FileTree {
 public:
  std::function<void(platform::NodeIdentity listed)> on_listed = [](platform::NodeIdentity) {};
  int open_folders = 0;
  int most_open_folders = 0;

  Result<std::unique_ptr<platform::Folder>> open_root(const fs::path& path) override {
    return wrap(real_->open_root(path));
  }

 private:
  class Hooked final : public platform::Folder {
   public:
    Hooked(HookedTree& tree, std::unique_ptr<platform::Folder> real) : tree_(tree), real_(std::move(real)) {
      tree_.most_open_folders = std::max(tree_.most_open_folders, ++tree_.open_folders);
    }
    ~Hooked() override { --tree_.open_folders; }
    platform::NodeIdentity identity() const override { return real_->identity(); }
    std::optional<std::string> next() override {
      auto name = real_->next();
      if (!name) tree_.on_listed(real_->identity());
      return name;
    }
    Result<platform::EntryAttributes> attributes(const std::string& name) override { return real_->attributes(name); }
    Result<std::unique_ptr<platform::Folder>> open_folder(const std::string& name,
                                                          platform::NodeIdentity expected) override {
      return tree_.wrap(real_->open_folder(name, expected));
    }
    Result<std::unique_ptr<platform::FileBlocks>> open_file(const std::string& name,
                                                            platform::NodeIdentity expected) override {
      return real_->open_file(name, expected);
    }

   private:
    HookedTree& tree_;
    std::unique_ptr<platform::Folder> real_;
  };

  Result<std::unique_ptr<platform::Folder>> wrap(Result<std::unique_ptr<platform::Folder>> real) {
    if (!real) return fail(real.error());
    return std::make_unique<Hooked>(*this, std::move(*real));
  }

  std::unique_ptr<platform::FileTree> real_ = platform::os::make_file_tree();
};

platform::NodeIdentity identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The same swap while the walk is under way: it goes on in the folders it listed, wherever they
// were moved, and never enters the folder the link leads to.
TEST_F(StorageScan, AFolderSwappedForALinkDuringTheWalkIsNotEntered) {
  file("home/u/docs/one", 10);
  file("home/u/docs/deeper/two", 10);
  file("bait/docs/three", 10);
  const auto u = identity_of(dir / "home/u");
  HookedTree hooked;
  hooked.on_listed = [&](platform::NodeIdentity listed) {
    if (listed != u) return;
    fs::rename(dir / "home/u", dir / "aside");
    fs::create_directory_symlink(dir / "bait", dir / "home/u");
  };
  test::OpenWatch watch;
  watch.add(dir / "bait");
  watch.add(dir / "bait/docs");
  const auto records = walk_scan_roots(hooked, {dir / "home"});
  std::vector<std::string> paths;
  for (const auto& record : records) paths.push_back(record.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{(dir / "home/u/docs/deeper/two").string(),
                                             (dir / "home/u/docs/one").string()}));
  EXPECT_EQ(watch.opened(), std::vector<fs::path>{});
}

// Deeper than the folders the walk keeps open: all is walked and read, with few folders open.
TEST_F(StorageScan, ADeepTreeIsWalkedWithFewFoldersOpen) {
  std::string deep = "home";
  for (int level = 0; level < 150; ++level) {
    deep += "/d";
    if (level % 50 == 49) file(deep + "/side/small", 1);
  }
  file(deep + "/one", 1'048'576);
  file(deep + "/two", 1'048'576);
  HookedTree hooked;
  const auto report = storage_scan(hooked, places(), clock);
  EXPECT_EQ(report.files_scanned, 5u);
  EXPECT_EQ(report.duplicate_groups, 1u);
  EXPECT_LE(hooked.most_open_folders, 65);
  EXPECT_EQ(hooked.open_folders, 0);
}

// A folder is walked while its path fits the system's bound on a path.
TEST_F(StorageScan, FoldersBeyondTheLongestPathAreNotWalked) {
  for (const std::size_t length : {kLongestFolderPath, kLongestFolderPath + 1}) {
    fs::remove_all(dir / "home");
    fs::create_directories(dir / "home");
    // Built one name at a time from open folders, as no whole path this long can be opened.
    int folder = ::open((dir / "home").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::size_t path_length = (dir / "home").string().size();
    while (path_length < length) {
      const std::size_t left = length - path_length - 1;
      std::size_t take = std::min<std::size_t>(200, left);
      if (left - take == 1) --take;  // never one byte left, which a separator alone would take
      const std::string name(take, 'n');
      ASSERT_EQ(::mkdirat(folder, name.c_str(), 0700), 0);
      const int child = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(folder);
      ASSERT_GE(child, 0);
      folder = child;
      path_length += 1 + name.size();
    }
    ASSERT_EQ(path_length, length);
    const int fd = ::openat(folder, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::close(folder);
    EXPECT_EQ(walk_scan_roots(*tree, {dir / "home"}).size(), length <= kLongestFolderPath ? 1u : 0u) << length;
  }
}

// Mounts in a mount namespace of this process's own, undone at the end.
class Mounts {
 public:
  Mounts() {
    EXPECT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    EXPECT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  }
  ~Mounts() {
    for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  void tmpfs(const fs::path& target) { add(::mount("tmpfs", target.c_str(), "tmpfs", 0, "mode=0755"), target); }
  void bind(const fs::path& source, const fs::path& target) {
    add(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), target);
  }

 private:
  void add(int result, const fs::path& target) {
    ASSERT_EQ(result, 0) << target << ": " << std::strerror(errno);
    targets_.push_back(target);
  }
  std::vector<fs::path> targets_;
};

TEST_F(StorageScan, MountPointsAreNotCrossed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  Mounts mounts;
  file("home/u/plain", 1);
  file("elsewhere/folder/inside", 1);
  file("elsewhere/single", 1);
  fs::create_directories(dir / "home/u/tmpfs");
  fs::create_directories(dir / "home/u/bound");
  file("home/u/covered", 1);
  mounts.tmpfs(dir / "home/u/tmpfs");
  file("home/u/tmpfs/inside", 1);
  mounts.bind(dir / "elsewhere/folder", dir / "home/u/bound");  // the same file system
  mounts.bind(dir / "elsewhere/single", dir / "home/u/covered");
  const auto walked = walk_scan_roots(*tree, {dir / "home"});
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_EQ(walked[0].path, (dir / "home/u/plain").string());

  // A mount that appears after the walk is not crossed either, even onto the very folder listed.
  file("home/u/pair/one", 1'048'576);
  file("home/u/pair/two", 1'048'576);
  const auto records = walk_scan_roots(*tree, {dir / "home"});
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(find_duplicates(*tree, records).groups, 1u);
  mounts.bind(dir / "home/u/pair", dir / "home/u/pair");
  EXPECT_EQ(find_duplicates(*tree, records).groups, 0u);
  EXPECT_EQ(walk_scan_roots(*tree, {dir / "home"}).size(), 1u);
}

TEST_F(StorageScan, OldTemporaryFiles) {
  struct Case {
    const char* path;
    std::int64_t age;
    bool counts;
  };
  const Case cases[] = {
      {"tmp/report.tmp", 40 * kDay, true},
      {"tmp/sub/exactly.tmp", 30 * kDay, true},
      {"tmp/young.tmp", 30 * kDay - 1, false},
      {"tmp/future.tmp", -kDay, false},
      {"tmp/cache.db", 40 * kDay, false},
      {"tmp/ARCHIVE.SQLite3", 40 * kDay, false},
      {"tmp/NTUSER.DAT.LOG1", 40 * kDay, false},
      {"tmp/System", 40 * kDay, false},
      {"tmp/noextension", 40 * kDay, true},
      {"home/u/Documents/notes.tmp", 40 * kDay, false},
      {"home/u/tmp/notes.tmp", 40 * kDay, false},
  };
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  std::size_t size = 100;
  for (const auto& c : cases) {
    file(c.path, size, 'x', c.age);
    if (c.counts) {
      ++count;
      bytes += size;
    }
    size += 100;
  }
  const auto report = scan();
  EXPECT_EQ(report.files_scanned, std::size(cases));
  EXPECT_EQ(report.old_temp_files, count);
  EXPECT_EQ(report.old_temp_bytes, bytes);

  // The same records one at a time.
  const auto records = walk_scan_roots(*tree, places().roots);
  const std::uint64_t now = static_cast<std::uint64_t>(kNow) * 10'000'000 + platform::kFiletimeUnixEpoch;
  std::size_t position = 0;
  std::uint64_t found = 0;
  while (const auto* old = next_old_temp_file(records, position, {dir / "tmp"}, now, kOldTemporarySeconds)) {
    EXPECT_TRUE(old->path.find("tmp/") != std::string::npos);
    ++found;
  }
  EXPECT_EQ(found, count);
}

TEST_F(StorageScan, RecordLimitOverAllRoots) {
  fs::create_directories(dir / "home/u");
  for (int i = 0; i < 25'000; ++i) {
    const auto path = dir / "home/u" / std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  file("tmp/old.tmp", 1, 'x', 40 * kDay);
  const auto report = scan();
  EXPECT_EQ(report.files_scanned, 20'000u);
  EXPECT_EQ(report.old_temp_files, 0u) << "the walk ended before the second root";

  fs::remove_all(dir / "home");
  file("home/a", 1);
  file("home/b", 1);
  file("tmp/c", 1);
  file("tmp/d", 1);
  EXPECT_EQ(walk_scan_roots(*tree, places().roots, 3).size(), 3u);
}

TEST(ScanPlaces, UsersFoldersAndTemporaryFolders) {
  const auto places = system_scan_places();
  EXPECT_EQ(places.roots, (std::vector<fs::path>{"/home", "/tmp", "/var/tmp"}));
  EXPECT_EQ(places.temporary_folders, (std::vector<fs::path>{"/tmp", "/var/tmp"}));
}

}  // namespace
}  // namespace kvx::storage
