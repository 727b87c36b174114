#include "storage/storage_scan.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/linux/file_tree.h"
#include "support/fake_clock.h"
#include "support/held_fuse.h"
#include "support/mount_namespace.h"
#include "support/open_watch.h"
#include "support/program.h"
#include "support/root_only.h"
#include "support/temp_dir.h"

namespace kvx::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'797'000'000;
constexpr std::int64_t kDay = 86'400;

// In a child's mount namespace, where gtest's checks do not reach the test: says what failed.
bool holds(bool condition, const char* what) {
  if (!condition) std::fprintf(stderr, "failed: %s (%s)\n", what, std::strerror(errno));
  return condition;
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

class StorageScan : public ::testing::Test {
 protected:
  void SetUp() override { clock.set_unix_seconds(kNow); }
  ScanPlaces places() const { return ScanPlaces{{dir / "home", dir / "tmp"}, {dir / "tmp"}}; }
  StorageScanReport scan(ScanOwner owner = kEveryOwner) { return scan_with(*tree, owner); }
  // A scan that is not stopped always has its report.
  StorageScanReport scan_with(platform::FileTree& files, ScanOwner owner = kEveryOwner) {
    return storage_scan(files, places(), owner, clock).value();
  }
  std::vector<ScanRecord> walk(const fs::path& root) { return walk_scan_roots(*tree, {{root}, {}}, kEveryOwner); }
  // A file of `size` bytes filled with `fill`, last written `age` seconds before now.
  fs::path file(const std::string& relative, std::size_t size, char fill = 'a', std::int64_t age = 0) {
    const auto path = dir / relative;
    test::write_file(path, std::string(size, fill));
    const timespec times[2] = {{kNow - age, 0}, {kNow - age, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return path;
  }

  // `body` in a private mount namespace with a fresh btrfs on home. The loop device is released
  // when the file system is unmounted, here or with the namespace; none is left on the image.
  void on_btrfs_home(const std::function<bool()>& body) {
    const auto image = dir / "btrfs.img";
    {
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t{256} << 20), 0);
      ::close(fd);
    }
    const auto made = test::run_program({"/usr/sbin/mkfs.btrfs", "-q", image.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    fs::create_directories(dir / "home");
    EXPECT_TRUE(test::in_private_mount_namespace([&] {
      const auto mounted =
          test::run_program({"/usr/bin/mount", "-t", "btrfs", "-o", "loop", image.string(), (dir / "home").string()});
      if (!holds(mounted.exit_code == 0, mounted.err.c_str())) return false;
      const bool passed = body();
      return holds(::umount2((dir / "home").c_str(), 0) == 0, "umount") && passed;
    }));
    const auto loops = test::run_program({"/usr/sbin/losetup", "--associated", image.string()});
    EXPECT_EQ(loops.exit_code, 0);
    EXPECT_EQ(loops.out, "") << "no loop device is left on the image";
  }

  // home on a tmpfs where the test may mount one: thousands of folders removed from a disk that
  // discards the blocks freed can take many seconds.
  void home_in_memory() {
    fs::create_directories(dir / "home");
    if (::geteuid() != 0) return;
    mounts.emplace();
    mounts->tmpfs(dir / "home");
  }

  test::TempDir dir;
  test::FakeClock clock;
  std::unique_ptr<platform::FileTree> tree = platform::os::make_file_tree();
  std::optional<Mounts> mounts;  // undone before the folder is removed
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
    const auto records = walk(dir / "home");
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
  const auto records = walk(dir / "home");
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
    if (bait == Bait::devices) KVX_ROOT_ONLY("only root makes device nodes");  // the last case
    for (const char* name : {"home", "aside", "bait"}) fs::remove_all(dir / name);
    file("home/u/docs/one", 1'048'576);
    file("home/u/docs/two", 1'048'576);
    const auto records = walk(dir / "home");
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

// The real tree, with hooks at the end of each folder's listing, on the attributes read, when a
// file is opened and after each block read, and counts of open folders, of files opened and of the
// bytes read. Listings may be given in name order, so that a test decides the walk's way.
class HookedTree final : public platform::FileTree {
 public:
  std::function<void(platform::NodeIdentity listed)> on_listed = [](platform::NodeIdentity) {};
  std::function<void(const std::string& name, platform::EntryAttributes&)> on_attributes =
      [](const std::string&, platform::EntryAttributes&) {};
  std::function<void(const std::string& name)> on_file_opened = [](const std::string&) {};
  std::function<void()> on_block_read = [] {};
  bool listed_in_name_order = false;
  int open_folders = 0;
  int most_open_folders = 0;
  int folders_opened = 0;
  int names_looked_at = 0;
  int files_opened = 0;
  std::uint64_t bytes_read = 0;

  Result<std::unique_ptr<platform::Folder>> open_root(const fs::path& path) override {
    return wrap(real_->open_root(path));
  }

 private:
  class Hooked final : public platform::Folder {
   public:
    Hooked(HookedTree& tree, std::unique_ptr<platform::Folder> real) : tree_(tree), real_(std::move(real)) {
      ++tree_.folders_opened;
      tree_.most_open_folders = std::max(tree_.most_open_folders, ++tree_.open_folders);
    }
    ~Hooked() override { --tree_.open_folders; }
    platform::NodeIdentity identity() const override { return real_->identity(); }
    std::optional<std::string> next() override {
      auto name = tree_.listed_in_name_order ? next_in_name_order() : real_->next();
      if (!name) tree_.on_listed(real_->identity());
      return name;
    }
    Result<platform::EntryAttributes> attributes(const std::string& name) override {
      ++tree_.names_looked_at;
      auto attributes = real_->attributes(name);
      if (attributes) tree_.on_attributes(name, *attributes);
      return attributes;
    }
    Result<std::unique_ptr<platform::Folder>> open_folder(const std::string& name,
                                                          platform::NodeIdentity expected) override {
      return tree_.wrap(real_->open_folder(name, expected));
    }
    Result<std::unique_ptr<platform::FileBlocks>> open_file(const std::string& name,
                                                            platform::NodeIdentity expected) override {
      auto file = real_->open_file(name, expected);
      if (!file) return file;
      ++tree_.files_opened;
      tree_.on_file_opened(name);
      return std::make_unique<Counted>(tree_, std::move(*file));
    }

   private:
    std::optional<std::string> next_in_name_order() {
      if (!sorted_) {
        sorted_.emplace();
        while (auto name = real_->next()) sorted_->push_back(std::move(*name));
        std::sort(sorted_->begin(), sorted_->end(), std::greater<>());
      }
      if (sorted_->empty()) return std::nullopt;
      auto name = std::move(sorted_->back());
      sorted_->pop_back();
      return name;
    }

    HookedTree& tree_;
    std::unique_ptr<platform::Folder> real_;
    std::optional<std::vector<std::string>> sorted_;  // the rest of the listing, last name first
  };

  class Counted final : public platform::FileBlocks {
   public:
    Counted(HookedTree& tree, std::unique_ptr<platform::FileBlocks> real) : tree_(tree), real_(std::move(real)) {}
    std::uint64_t size() const override { return real_->size(); }
    std::uint64_t allocated_bytes() const override { return real_->allocated_bytes(); }
    Result<platform::ExtentSharing> extent_sharing(std::uint64_t max_extents) override {
      return real_->extent_sharing(max_extents);
    }
    void no_read_ahead() override { real_->no_read_ahead(); }
    Result<std::size_t> read(char* buffer, std::size_t max) override {
      auto got = real_->read(buffer, max);
      if (got) tree_.bytes_read += *got;
      tree_.on_block_read();
      return got;
    }
    Result<platform::FileVersion> version_now() override { return real_->version_now(); }

   private:
    HookedTree& tree_;
    std::unique_ptr<platform::FileBlocks> real_;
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
  const auto records = walk_scan_roots(hooked, {{dir / "home"}, {}}, kEveryOwner);
  std::vector<std::string> paths;
  for (const auto& record : records) paths.push_back(record.path());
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
  const auto report = scan_with(hooked);
  EXPECT_EQ(report.files_scanned, 5u);
  EXPECT_EQ(report.duplicate_groups, 1u);
  EXPECT_LE(hooked.most_open_folders, 65);
  EXPECT_EQ(hooked.open_folders, 0);
}

// A comb far deeper than the folders held open: a side folder at every level. Each folder is
// reached from the deepest folders held, not opened again from the root down.
TEST_F(StorageScan, ADeepCombIsWalkedWithoutGoingBackToTheRootForEachFolder) {
  constexpr int kDepth = 300;
  std::string deep = "home";
  for (int level = 0; level < kDepth; ++level) {
    fs::create_directories(dir / deep / "side");
    deep += "/d";
  }
  file(deep + "/bottom", 1);
  HookedTree hooked;
  const auto records = walk_scan_roots(hooked, places(), kEveryOwner);
  EXPECT_EQ(records.size(), 1u);
  const int folders = 2 * kDepth + 1;
  EXPECT_LE(hooked.folders_opened, 4 * folders);
  EXPECT_LE(hooked.most_open_folders, 65);
}

// The folder `name`, made in the open folder, opened in its place.
int descend(int folder, const char* name) {
  EXPECT_EQ(::mkdirat(folder, name, 0700), 0) << std::strerror(errno);
  const int child = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(child, 0) << std::strerror(errno);
  ::close(folder);
  return child;
}

// The file `name` in the open folder, which is closed after it when `and_close`.
void write_at(int folder, const std::string& name, const std::string& content, bool and_close = false) {
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  if (and_close) ::close(folder);
}

// A ladder far deeper than the folders held open: a side folder with a file at every level of a
// chain. Either the walk takes each side before going deeper, or it goes down the chain first
// and takes the sides on its way back up; either way each folder is opened a few times at most.
TEST_F(StorageScan, ADeepLadderIsWalkedWithFewOpensEitherWay) {
  constexpr int kDepth = 2'000;
  // Listed in name order and taken from the stack last first: "z" is entered before "s", "a" after.
  home_in_memory();
  for (const char* chain : {"a", "z"}) {
    fs::create_directories(dir / "home/u");
    int folder = ::open((dir / "home/u").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (int level = 0; level < kDepth; ++level) {
      write_at(descend(::dup(folder), "s"), "small", "x", true);
      folder = descend(folder, chain);
    }
    ::close(folder);
    HookedTree hooked;
    hooked.listed_in_name_order = true;
    const auto records = walk_scan_roots(hooked, places(), kEveryOwner);
    EXPECT_EQ(records.size(), static_cast<std::size_t>(kDepth)) << chain;
    const int folders = 2 * kDepth + 2;
    EXPECT_LE(hooked.folders_opened, 4 * folders) << chain;
    EXPECT_LE(hooked.most_open_folders, 100) << chain;
    test::remove_folder_chain(dir / "home/u", chain);
    fs::remove_all(dir / "home/u");
  }
}

// Same-size pairs at both ends of a chain far deeper than the folders held open, built one name at
// a time as its whole paths are too long to open: the files are read in walk order, so the scan
// goes from one end to the other once per pass, not once per pair.
TEST_F(StorageScan, PairsAtBothEndsOfADeepChainCostFewFolderOpens) {
  constexpr int kDepth = 3'000;
  constexpr int kPairs = 10;
  home_in_memory();
  fs::create_directories(dir / "home/u");
  int folder = ::open((dir / "home/u").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // A size of each pair's own, so that every pair is a set of its own.
  const auto content = [](int pair) { return std::string(1'048'576 + pair, 'p'); };
  for (int pair = 0; pair < kPairs; ++pair) write_at(folder, "top-" + std::to_string(pair), content(pair));
  for (int level = 0; level < kDepth; ++level) folder = descend(folder, "d");
  for (int pair = 0; pair < kPairs; ++pair) write_at(folder, "bottom-" + std::to_string(pair), content(pair));
  ::close(folder);
  HookedTree hooked;
  const auto report = scan_with(hooked);
  EXPECT_EQ(report.files_scanned, 2u * kPairs);
  EXPECT_EQ(report.duplicate_groups, static_cast<std::uint64_t>(kPairs));
  const int folders = kDepth + 2;
  EXPECT_LE(hooked.folders_opened, 4 * folders);
  EXPECT_EQ(hooked.open_folders, 0);
  test::remove_folder_chain(dir / "home/u", "d");
}

// Same-size files are compared by their first page first; only where first pages agree are they
// read whole. A file that differs in its first page is read no further than that page.
TEST_F(StorageScan, SameSizeFilesAreReadWholeOnlyWhereTheirFirstLooksAgree) {
  constexpr std::size_t kSize = 2 * 1'048'576;
  constexpr std::uint64_t kLook = 4'096;  // a page: the least a read from the disk brings in
  struct Case {
    std::size_t differs_at;  // the byte in which the second file differs, or npos
    std::uint64_t groups;
    std::uint64_t bytes_read;
  };
  const Case cases[] = {
      {0, 0, 2 * kLook},
      {kLook - 1, 0, 2 * kLook},
      {kLook, 0, 2 * kLook + 2 * kSize},
      {kSize - 1, 0, 2 * kLook + 2 * kSize},
      {std::string::npos, 1, 2 * kLook + 2 * kSize},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "home");
    file("home/u/one", kSize);
    std::string content(kSize, 'a');
    if (c.differs_at != std::string::npos) content[c.differs_at] = 'b';
    test::write_file(dir / "home/u/two", content);
    HookedTree hooked;
    const auto report = scan_with(hooked);
    EXPECT_EQ(report.duplicate_groups, c.groups) << c.differs_at;
    EXPECT_EQ(hooked.bytes_read, c.bytes_read) << c.differs_at;
  }

  // Beside an identical pair, a third file of their size read one page only.
  fs::remove_all(dir / "home");
  file("home/u/one", kSize);
  file("home/u/two", kSize);
  file("home/u/other", kSize, 'o');
  HookedTree hooked;
  const auto report = scan_with(hooked);
  EXPECT_EQ(report.duplicate_groups, 1u);
  EXPECT_EQ(report.duplicate_bytes, kSize);
  EXPECT_EQ(hooked.bytes_read, 3 * kLook + 2 * kSize);
}

// The service's stop ends a scan where it stands: between folders, names, files and blocks. What
// the scan saw so far is no report.
TEST_F(StorageScan, AStopEndsTheScanWhereItStands) {
  constexpr std::size_t kSize = 1'048'576;
  enum class At { first_folder_listed, first_name, first_file_opened, first_block_read };
  struct Case {
    At at;
    int names_looked_at;
    int folders_opened;
    int files_opened;
    std::uint64_t bytes_read;
  };
  // The walk opens home, u and tmp; the comparison home and u again, then each file of the pair.
  // Home holds two names, so a stop at the first is seen before the second.
  const Case cases[] = {
      {At::first_folder_listed, 2, 1, 0, 0},
      {At::first_name, 1, 1, 0, 0},
      {At::first_file_opened, 5, 5, 1, 0},
      {At::first_block_read, 5, 5, 1, kFirstLookBytes},
  };
  file("home/u/one", kSize);
  file("home/u/two", kSize);
  file("home/small", 1);
  file("tmp/old", 1, 'x', 40 * kDay);
  for (const auto& c : cases) {
    std::atomic<bool> stopping = false;
    HookedTree hooked;
    const auto stop_at = [&](At at) {
      if (c.at == at) stopping = true;
    };
    hooked.on_listed = [&](platform::NodeIdentity) { stop_at(At::first_folder_listed); };
    hooked.on_attributes = [&](const std::string&, platform::EntryAttributes&) { stop_at(At::first_name); };
    hooked.on_file_opened = [&](const std::string&) { stop_at(At::first_file_opened); };
    hooked.on_block_read = [&] { stop_at(At::first_block_read); };
    EXPECT_FALSE(storage_scan(hooked, places(), kEveryOwner, clock, ScanStop(&stopping)).has_value());
    EXPECT_EQ(hooked.names_looked_at, c.names_looked_at) << static_cast<int>(c.at);
    EXPECT_EQ(hooked.folders_opened, c.folders_opened) << static_cast<int>(c.at);
    EXPECT_EQ(hooked.files_opened, c.files_opened) << static_cast<int>(c.at);
    EXPECT_EQ(hooked.bytes_read, c.bytes_read) << static_cast<int>(c.at);
    EXPECT_EQ(hooked.open_folders, 0);
  }
  // Without a stop the same scan has its report.
  std::atomic<bool> running = false;
  const auto report = storage_scan(*tree, places(), kEveryOwner, clock, ScanStop(&running));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->duplicate_groups, 1u);
  EXPECT_EQ(report->old_temp_files, 1u);
}

// Many names of one file are one file: nothing could be freed by removing the extra names, and
// the file is read once.
TEST_F(StorageScan, HardLinksAreOneFile) {
  constexpr std::size_t kTwoMiB = 2 * 1'048'576;
  const auto original = file("home/u/one", kTwoMiB);
  for (int i = 0; i < 99; ++i) {
    const auto link = dir / "home/u/links" / std::to_string(i);
    fs::create_directories(link.parent_path());
    ASSERT_EQ(::link(original.c_str(), link.c_str()), 0);
  }
  HookedTree hooked;
  auto report = scan_with(hooked);
  EXPECT_EQ(report.files_scanned, 100u);
  EXPECT_EQ(report.duplicate_groups, 0u);
  EXPECT_EQ(report.duplicate_bytes, 0u);
  EXPECT_EQ(hooked.files_opened, 0) << "one file has no partner to compare with";

  file("home/v/copy", kTwoMiB);
  HookedTree again;
  report = scan_with(again);
  EXPECT_EQ(report.duplicate_groups, 1u);
  EXPECT_EQ(report.duplicate_bytes, kTwoMiB);
  EXPECT_EQ(again.files_opened, 4) << "each opened for its first page, then to be read whole";
  EXPECT_EQ(again.bytes_read, 2 * (kFirstLookBytes + kTwoMiB));
}

// A file with holes costs nothing to make at any size and everything to read: it is not compared.
TEST_F(StorageScan, SparseFilesAreNotCompared) {
  for (const char* name : {"tmp/one", "tmp/two"}) {
    const auto path = dir / name;
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
    ::close(fd);
  }
  HookedTree hooked;
  const auto report = scan_with(hooked);
  EXPECT_EQ(report.files_scanned, 2u);
  EXPECT_EQ(report.duplicate_groups, 0u);
  EXPECT_EQ(hooked.files_opened, 0);
}

// Between the walk and the read, and during the read, a file is read exactly to the size the walk
// recorded, and only from a descriptor that shows that size without holes. A file written while
// it is read, or since the walk, is no copy of anything, whatever the bytes read: one whose size,
// modification time or change time is no longer what the walk saw is left out. Rewritten in place
// after its first block was read to be hashed whole, the rest of the twin still matches, and what
// was read equals a file it never equalled.
TEST_F(StorageScan, AFileChangedSinceTheWalkIsReadNoFurtherAndLeftOut) {
  constexpr std::size_t kSize = 1'048'576;
  enum class Change {
    none,
    grown,
    shrunk,
    holed,
    shrunk_while_read,
    grown_while_read,
    rewritten_while_read,
    rewritten_while_read_its_time_set_back,
  };
  struct Case {
    Change change;
    std::uint64_t groups;
  };
  const Case cases[] = {
      {Change::none, 1},
      {Change::grown, 0},
      {Change::shrunk, 0},
      {Change::holed, 0},
      {Change::shrunk_while_read, 0},
      {Change::grown_while_read, 0},  // read no further than the recorded bytes, and left out
      {Change::rewritten_while_read, 0},
      {Change::rewritten_while_read_its_time_set_back, 0},  // only its change time tells
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "home");
    file("home/u/kept", kSize, '\0');
    const auto changed = file("home/u/changed", kSize, '\0');
    const auto records = walk(dir / "home");
    ASSERT_EQ(records.size(), 2u);
    const auto seen = std::find_if(records.begin(), records.end(), [](const ScanRecord& r) { return r.name == "changed"; });
    const auto resize = [&](off_t size) { ASSERT_EQ(::truncate(changed.c_str(), size), 0); };
    const auto rewrite = [&] {
      const int fd = ::open(changed.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const std::string other(kHashBlockBytes, 'o');
      ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
      if (c.change == Change::rewritten_while_read_its_time_set_back) {
        const std::int64_t ns = seen->version.modified_unix_ns;
        const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
        ASSERT_EQ(::futimens(fd, times), 0);
      }
      ::close(fd);
      // The case holds only where the file shows the change that the rule looks for.
      struct statx now {};
      ASSERT_EQ(::statx(AT_FDCWD, changed.c_str(), 0, STATX_CTIME, &now), 0);
      ASSERT_NE(now.stx_ctime.tv_sec * std::int64_t{1'000'000'000} + now.stx_ctime.tv_nsec,
                seen->version.changed_unix_ns)
          << "the change time did not move";
    };
    switch (c.change) {
      case Change::grown:
        resize(kSize + 1);
        break;
      case Change::shrunk:
        resize(kSize - 1);
        break;
      case Change::holed:  // the same size and the same zeros, now all a hole
        resize(0);
        resize(kSize);
        break;
      default:
        break;
    }
    HookedTree hooked;
    int opened = 0;
    bool reading_whole = false;
    // Changed when it is opened to be read whole, after its first page was compared, or once the
    // first block of that read is in.
    hooked.on_file_opened = [&](const std::string& name) {
      reading_whole = name == "changed" && ++opened == 2;
      if (!reading_whole) return;
      if (c.change == Change::shrunk_while_read) resize(kSize / 2);
      if (c.change == Change::grown_while_read) resize(off_t{64} << 30);
    };
    int rewritten = 0;
    hooked.on_block_read = [&] {
      if (!reading_whole || (c.change != Change::rewritten_while_read &&
                             c.change != Change::rewritten_while_read_its_time_set_back)) {
        return;
      }
      reading_whole = false;
      ++rewritten;
      rewrite();
    };
    EXPECT_EQ(find_duplicates(hooked, records).groups, c.groups) << static_cast<int>(c.change);
    EXPECT_LE(hooked.bytes_read, 2 * (kFirstLookBytes + kSize)) << static_cast<int>(c.change);
    EXPECT_EQ(rewritten, c.change >= Change::rewritten_while_read ? 1 : 0) << static_cast<int>(c.change);
  }
}

// Times beyond the range of 64-bit nanoseconds stay at its ends: a file dated far in the future is
// never old, and one dated before 1678 is.
TEST_F(StorageScan, TimesBeyondTheNanosecondRangeStayAtItsEnds) {
  KVX_ROOT_ONLY("mounting needs root");
  struct Case {
    const char* name;
    std::int64_t unix_seconds;
    bool old;
  };
  const Case cases[] = {
      {"1500.tmp", -14'831'769'600, true},
      {"1969.tmp", -1, true},
      {"2300.tmp", 10'413'792'000, false},
      {"3000.tmp", 32'503'680'000, false},
  };
  Mounts mounts;
  fs::create_directories(dir / "tmp");
  mounts.tmpfs(dir / "tmp");  // keeps any date
  std::uint64_t old = 0;
  for (const auto& c : cases) {
    const auto path = file(std::string("tmp/") + c.name, 10);
    const timespec times[2] = {{c.unix_seconds, 0}, {c.unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << c.name << ": " << std::strerror(errno);
    if (c.old) ++old;
  }
  const auto report = scan();
  EXPECT_EQ(report.files_scanned, std::size(cases));
  EXPECT_EQ(report.old_temp_files, old);
  EXPECT_EQ(report.old_temp_bytes, 10 * old);
}

// A scan for a user other than root takes in only that user's own files, and below the roots
// lists only that user's folders: nothing of anyone else's is counted, opened or listed.
TEST_F(StorageScan, AUsersScanTakesInOnlyTheirOwnFiles) {
  KVX_ROOT_ONLY("giving files to other users needs root");
  constexpr uid_t kAna = 1234;
  constexpr uid_t kBen = 2345;
  const std::pair<const char*, uid_t> owners[] = {
      {"home/ana", kAna},        {"home/ana/Documents", kAna}, {"home/ana/Documents/a.bin", kAna},
      {"home/ana/b.txt", kAna},  {"home/ben", kBen},           {"home/ben/private", kBen},
      {"home/ben/private/a-copy.bin", kBen},                   {"home/ben/private/anas.txt", kAna},
      {"tmp/ben.bin", kBen},     {"tmp/ana.tmp", kAna},
  };
  file("home/ana/Documents/a.bin", 1'048'576);
  file("home/ana/b.txt", 10);
  file("home/ben/private/a-copy.bin", 1'048'576);
  file("home/ben/private/anas.txt", 10);  // Ana's, in a folder of Ben's that she cannot list
  file("tmp/ben.bin", 1'048'576);
  file("tmp/ana.tmp", 10, 'x', 40 * kDay);
  for (const auto& [path, owner] : owners) ASSERT_EQ(::lchown((dir / path).c_str(), owner, owner), 0) << path;
  fs::permissions(dir / "home/ben/private", fs::perms::owner_all);

  HookedTree hooked;
  test::OpenWatch watch;
  watch.add(dir / "home/ben");
  watch.add(dir / "home/ben/private");
  const auto anas = scan_with(hooked, kAna);
  EXPECT_EQ(anas.files_scanned, 3u);
  EXPECT_EQ(anas.duplicate_groups, 0u);
  EXPECT_EQ(anas.old_temp_files, 1u);
  EXPECT_EQ(hooked.files_opened, 0);
  EXPECT_EQ(watch.opened(), std::vector<fs::path>{});

  const auto everyones = scan();
  EXPECT_EQ(everyones.files_scanned, 6u);
  EXPECT_EQ(everyones.duplicate_groups, 1u);
  EXPECT_EQ(everyones.duplicate_bytes, 2u * 1'048'576);
}

// In a user's scan only the user's own entries count as names. Other users' entries are bounded
// apart: reaching that bound passes over the rest of the folder in which it is reached, and the
// walk goes on with the next folder and the next root.
TEST_F(StorageScan, OtherUsersEntriesDoNotEndAUsersScan) {
  KVX_ROOT_ONLY("giving files to other users needs root");
  constexpr uid_t kOther = 1234;
  constexpr uid_t kUser = 2000;
  const ScanPlaces shared{{dir / "home", dir / "tmp", dir / "vartmp"}, {dir / "tmp", dir / "vartmp"}};
  const auto owned = [](const fs::path& path, uid_t owner) {
    return holds(::lchown(path.c_str(), owner, owner) == 0, path.c_str());
  };
  // In name order: the user's folder, ten of the other's files, then the user's file. In vartmp,
  // three of the other's files before the user's: the bound is counted again in each root.
  file("tmp/a-mine/inside", 1);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(owned(file("tmp/b" + std::to_string(i), 1), kOther));
  file("tmp/c-mine", 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(owned(file("vartmp/a" + std::to_string(i), 1), kOther));
  file("vartmp/old", 10, 'x', 60 * kDay);
  for (const char* path : {"tmp/a-mine", "tmp/a-mine/inside", "tmp/c-mine", "vartmp/old"}) {
    ASSERT_TRUE(owned(dir / path, kUser));
  }
  HookedTree hooked;
  hooked.listed_in_name_order = true;
  const auto records = walk_scan_roots(hooked, shared, kUser, {.other_names = 5});
  std::vector<std::string> names;
  for (const auto& record : records) names.push_back(record.name);
  EXPECT_EQ(names, (std::vector<std::string>{"inside", "old"})) << "c-mine comes after the bound in tmp";
  EXPECT_EQ(hooked.names_looked_at, 12) << "tmp: a-mine and b0 to b5; a-mine: inside; vartmp: a0 to a2, old";

  // As seen: another user's 100,000 empty files directly in tmp, on a tmpfs that goes with the
  // namespace, and the user's old file in vartmp.
  EXPECT_TRUE(test::in_private_mount_namespace([&] {
    if (!holds(::mount("tmpfs", (dir / "tmp").c_str(), "tmpfs", 0, "mode=1777") == 0, "mount tmpfs")) return false;
    for (int i = 0; i < 100'000; ++i) {
      const auto path = dir / "tmp" / std::to_string(i);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (!holds(fd >= 0 && ::fchown(fd, kOther, kOther) == 0, "an empty file of the other user's")) return false;
      ::close(fd);
    }
    const auto report = storage_scan(*tree, shared, kUser, clock).value();
    std::fprintf(stderr, "files_scanned %llu, old_temp_files %llu\n",
                 static_cast<unsigned long long>(report.files_scanned),
                 static_cast<unsigned long long>(report.old_temp_files));
    return holds(report.files_scanned == 1 && report.old_temp_files == 1 && report.old_temp_bytes == 10,
                 "the user's old file in vartmp counted");
  }));
}

// The folders listed are bounded like the files: a tree of empty folders ends the listing at the
// bound, and files in folders already taken are still counted.
TEST_F(StorageScan, FoldersListedAreBounded) {
  fs::create_directories(dir / "home/u/empty");
  for (int i = 0; i < 30; ++i) fs::create_directory(dir / "home/u/empty" / std::to_string(i));
  file("home/u/file", 1);
  file("tmp/sub/later", 1, 'x', 40 * kDay);
  struct Case {
    std::size_t folders;
    std::size_t files;  // what the walk finds
    int listed;         // folders opened for listing
  };
  // Taken in home: home, then u, then empty, then its subfolders. The bound ends only that root,
  // and is counted again in the next: tmp and its folder are listed whatever home held.
  for (const Case c : {Case{1, 0, 2}, Case{2, 2, 4}, Case{3, 2, 5}, Case{10, 2, 12}, Case{33, 2, 35}, Case{34, 2, 35}}) {
    HookedTree hooked;
    int listed = 0;
    hooked.on_listed = [&](platform::NodeIdentity) { ++listed; };
    const auto records = walk_scan_roots(hooked, places(), kEveryOwner, {.files = kFileLimit, .folders = c.folders});
    EXPECT_EQ(records.size(), c.files) << c.folders;
    EXPECT_EQ(listed, c.listed) << c.folders;
  }

  // The bound of a real scan, over more empty folders than it, on a tmpfs that goes with the
  // namespace rather than folder by folder.
  KVX_ROOT_ONLY("mounting needs root");
  EXPECT_TRUE(test::in_private_mount_namespace([&] {
    if (!holds(::mount("tmpfs", (dir / "home").c_str(), "tmpfs", 0, "mode=0755") == 0, "mount tmpfs")) return false;
    for (std::size_t i = 0; i < kFolderLimit + 100; ++i) {
      fs::create_directories(dir / "home" / std::to_string(i % 100) / std::to_string(i));
    }
    HookedTree hooked;
    int listed = 0;
    hooked.on_listed = [&](platform::NodeIdentity) { ++listed; };
    const auto report = scan_with(hooked);
    return holds(listed == static_cast<int>(kFolderLimit) + 2, "as many folders listed as the bound, and tmp's") &&
           holds(report.old_temp_files == 1, "the old file in tmp counted");
  }));
}

// Names of every kind are bounded too: a folder of links, passed over, ends the root's walk at the
// bound, and the next root is walked.
TEST_F(StorageScan, NamesLookedAtAreBounded) {
  fs::create_directories(dir / "home/u");
  for (int i = 0; i < 50; ++i) fs::create_symlink("nowhere", dir / "home/u" / std::to_string(i));
  file("tmp/later", 1);
  // Every name is one user's, so that in the user's scan all count as the user's own, against the
  // same bound as root's; the attributes of the name past the bound are read, to know whose it is.
  constexpr uid_t kUser = 2000;
  if (test::running_as_root()) {
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
    }
  }
  struct Case {
    ScanOwner owner;
    std::size_t names;
    int looked_at;  // home holds 51 names (u and the links), tmp one
  };
  for (const Case c : {Case{kEveryOwner, 30, 31}, Case{kEveryOwner, 51, 52}, Case{kUser, 30, 32}, Case{kUser, 51, 52}}) {
    if (c.owner) KVX_ROOT_ONLY("giving files to other users needs root");
    HookedTree hooked;
    const auto records = walk_scan_roots(hooked, places(), c.owner, {.names = c.names});
    ASSERT_EQ(records.size(), 1u) << c.names;
    EXPECT_EQ(records[0].name, "later");
    EXPECT_EQ(hooked.names_looked_at, c.looked_at) << c.names << (c.owner ? " in the user's scan" : "");
  }

  // The bound of a real scan, on a tmpfs that goes with the namespace.
  KVX_ROOT_ONLY("mounting needs root");
  EXPECT_TRUE(test::in_private_mount_namespace([&] {
    if (!holds(::mount("tmpfs", (dir / "home").c_str(), "tmpfs", 0, "mode=0755") == 0, "mount tmpfs")) return false;
    fs::create_directories(dir / "home/u");
    for (std::size_t i = 0; i < kNameLimit + 100; ++i) {
      fs::create_symlink("nowhere", dir / "home/u" / std::to_string(i));
    }
    HookedTree hooked;
    const auto report = scan_with(hooked);
    return holds(hooked.names_looked_at == static_cast<int>(kNameLimit) + 1, "the bound in home, and tmp's") &&
           holds(report.files_scanned == 1, "the file in tmp counted");
  }));
}

// Folders are reached one name at a time, so a path far longer than the system takes whole is
// walked, and its files are compared, all the same.
TEST_F(StorageScan, FoldersBeyondTheLongestWholePathAreWalked) {
  fs::create_directories(dir / "home");
  // Built one name at a time from open folders, as no whole path this long can be opened.
  int folder = ::open((dir / "home").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::string expected = (dir / "home").string();
  for (int level = 0; level < 60; ++level) {
    const std::string name(200, static_cast<char>('a' + level % 26));
    ASSERT_EQ(::mkdirat(folder, name.c_str(), 0700), 0);
    const int child = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    ASSERT_GE(child, 0);
    folder = child;
    expected += "/" + name;
  }
  const std::string content(1'048'576, 'p');
  for (const char* name : {"one", "two"}) {
    const int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ::close(folder);
  ASSERT_GT(expected.size(), 12'000u);
  const auto records = walk(dir / "home");
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> paths{records[0].path(), records[1].path()};
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{expected + "/one", expected + "/two"}));
  const auto report = scan();
  EXPECT_EQ(report.files_scanned, 2u);
  EXPECT_EQ(report.duplicate_groups, 1u);
}

TEST_F(StorageScan, MountPointsAreNotCrossed) {
  KVX_ROOT_ONLY("mounting needs root");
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
  const auto walked = walk(dir / "home");
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_EQ(walked[0].path(), (dir / "home/u/plain").string());

  // A mount that appears after the walk is not crossed either, even onto the very folder listed.
  file("home/u/pair/one", 1'048'576);
  file("home/u/pair/two", 1'048'576);
  const auto records = walk(dir / "home");
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(find_duplicates(*tree, records).groups, 1u);
  mounts.bind(dir / "home/u/pair", dir / "home/u/pair");
  EXPECT_EQ(find_duplicates(*tree, records).groups, 0u);
  EXPECT_EQ(walk(dir / "home").size(), 1u);
}

// Whether `step`, run on a thread of its own, ends without a request reaching the mount's daemon,
// which holds every one: the step is waited for until it ends or the daemon holds a request,
// which is then let go so that the step can end.
bool ends_without_asking(test::HeldFuse& mount, const std::function<void()>& step) {
  std::atomic<bool> done = false;
  std::thread running([&] {
    step();
    done = true;
  });
  while (!done && mount.held() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool asked = mount.held() > 0;
  mount.let_go();
  running.join();
  return !asked;
}

// A user's FUSE mount with allow_other below a root, whose daemon never answers: a request that
// reached it could not be interrupted, not even by SIGKILL. The scan asks it nothing, neither
// while it walks past the mount point nor once a mount appears on a folder it listed.
TEST_F(StorageScan, AFileSystemMountedBelowARootIsNeverAsked) {
  KVX_ROOT_ONLY("a mount of another user's needs root to set up");
  constexpr uid_t kUser = 65534;  // nobody: fusermount3 mounts only for a user it finds by name
  file("home/u/pair/one", 1'048'576);
  file("home/u/pair/two", 1'048'576);
  fs::create_directories(dir / "home/u/fx");
  for (const char* path : {"home/u", "home/u/fx", "home/u/pair"}) {
    ASSERT_EQ(::lchown((dir / path).c_str(), kUser, kUser), 0) << path;
  }
  EXPECT_TRUE(test::in_private_mount_namespace([&] {
    if (!holds(test::let_users_allow_other(dir.path()).empty(), "allow_other for users")) return false;
    test::HeldFuse fx(kUser, dir / "home/u/fx");
    if (!holds(fx.mounted(), fx.output().c_str())) return false;
    std::vector<ScanRecord> records;
    bool passed = holds(ends_without_asking(fx, [&] { records = walk(dir / "home"); }), "the walk asked the mount");
    passed = holds(records.size() == 2, "the pair walked") && passed;

    test::HeldFuse on_pair(kUser, dir / "home/u/pair");
    if (!holds(on_pair.mounted(), on_pair.output().c_str())) return false;
    DuplicateFigures figures;
    passed = holds(ends_without_asking(on_pair, [&] { figures = find_duplicates(*tree, records); }),
                   "the comparison asked the mount") &&
             passed;
    return holds(figures.groups == 0, "nothing compared behind the mount") && passed;
  }));
}

std::uint64_t device_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_dev) : 0;
}

// Both files of the pair in home/u lie on another device than the scan root, yet on its mount.
bool pair_is_walked_and_compared(StorageScanReport report, const fs::path& home) {
  for (const char* name : {"one", "two"}) {
    if (!holds(device_of(home / "u" / name) != device_of(home), "the file's device differs from the root's")) {
      return false;
    }
  }
  std::fprintf(stderr, "files_scanned %llu, duplicate_groups %llu\n",
               static_cast<unsigned long long>(report.files_scanned),
               static_cast<unsigned long long>(report.duplicate_groups));
  return report.files_scanned == 2 && report.duplicate_groups == 1 && report.duplicate_bytes == 1'048'576;
}

// An overlay whose lower layer lies on the test's file system and whose upper layer on a tmpfs:
// its files show the device of their layer, not the overlay's. The tmpfs has no extents to show,
// so none of them is shared.
TEST_F(StorageScan, AnOverlayOnTwoFileSystemsIsWalked) {
  KVX_ROOT_ONLY("mounting needs root");
  file("lower/u/one", 1'048'576);
  fs::create_directories(dir / "upper");
  fs::create_directories(dir / "home");
  EXPECT_TRUE(test::in_private_mount_namespace([&] {
    const std::string options = "lowerdir=" + (dir / "lower").string() + ",upperdir=" + (dir / "upper/layer").string() +
                                ",workdir=" + (dir / "upper/work").string() + ",xino=off";
    if (!holds(::mount("tmpfs", (dir / "upper").c_str(), "tmpfs", 0, "mode=0755") == 0, "mount tmpfs")) return false;
    fs::create_directories(dir / "upper/layer");
    fs::create_directories(dir / "upper/work");
    if (!holds(::mount("overlay", (dir / "home").c_str(), "overlay", 0, options.c_str()) == 0, "mount overlay")) {
      return false;
    }
    file("home/u/two", 1'048'576);  // written through the overlay: into the upper layer
    return pair_is_walked_and_compared(scan(), dir / "home");
  }));
}

// A btrfs subvolume has a device of its own within the mount.
TEST_F(StorageScan, ABtrfsSubvolumeIsWalked) {
  KVX_ROOT_ONLY("mounting needs root");
  on_btrfs_home([&] {
    const auto created = test::run_program({"/usr/bin/btrfs", "-q", "subvolume", "create", (dir / "home/u").string()});
    if (!holds(created.exit_code == 0, created.err.c_str())) return false;
    file("home/u/one", 1'048'576);
    file("home/u/two", 1'048'576);
    return pair_is_walked_and_compared(scan(), dir / "home");
  });
}

bool copied(const fs::path& from, const fs::path& to, const char* reflink) {
  const auto run = test::run_program({"/usr/bin/cp", std::string("--reflink=") + reflink, from.string(), to.string()});
  return holds(run.exit_code == 0, run.err.c_str());
}

// A reflinked copy is a file of its own, fully allocated, on the original's extents: removing
// either frees nothing, so neither is compared, nor read. Real copies on the same file system are.
TEST_F(StorageScan, ReflinkedCopiesAreNotCompared) {
  KVX_ROOT_ONLY("mounting needs root");
  constexpr std::size_t kOneMiB = 1'048'576;
  on_btrfs_home([&] {
    const auto original = file("home/u/original", 2 * kOneMiB, 'o');
    const auto single = file("home/u/single", kOneMiB, 's');
    if (!copied(original, dir / "home/u/reflinked", "always") || !copied(single, dir / "home/u/copy", "never")) {
      return false;
    }
    HookedTree hooked;
    const auto report = scan_with(hooked);
    std::fprintf(stderr, "files_scanned %llu, duplicate_groups %llu, duplicate_bytes %llu, bytes_read %llu\n",
                 static_cast<unsigned long long>(report.files_scanned),
                 static_cast<unsigned long long>(report.duplicate_groups),
                 static_cast<unsigned long long>(report.duplicate_bytes),
                 static_cast<unsigned long long>(hooked.bytes_read));
    return holds(report.files_scanned == 4, "all four files counted") &&
           holds(report.duplicate_groups == 1 && report.duplicate_bytes == kOneMiB, "the real copies alone a group") &&
           holds(hooked.bytes_read == 2 * (kFirstLookBytes + kOneMiB), "the real copies alone read");
  });
}

// `size` bytes in pieces of `piece` bytes, every second piece first and the others after a sync,
// so that each piece is an extent of its own.
bool written_in_pieces(const fs::path& path, std::size_t size, std::size_t piece) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!holds(fd >= 0, "open")) return false;
  const std::string content(piece, 'p');
  bool written = true;
  for (std::size_t first : {0, 1}) {
    for (std::size_t at = first * piece; at < size; at += 2 * piece) {
      const std::size_t length = std::min(piece, size - at);
      written = written && ::pwrite(fd, content.data(), length, static_cast<off_t>(at)) == static_cast<ssize_t>(length);
    }
    written = written && ::fsync(fd) == 0;
  }
  ::close(fd);
  return holds(written, "written in pieces");
}

// Extents are looked at up to one per 64 KiB of the size: a file in more pieces than that is
// left out, unread, whatever its copies hold.
TEST_F(StorageScan, FilesInMoreExtentsThanOnePer64KiBAreNotCompared) {
  KVX_ROOT_ONLY("mounting needs root");
  struct Case {
    std::size_t size;
    std::uint64_t extents;  // pieces of 64 KiB
    std::uint64_t groups;
  };
  const Case cases[] = {{1'048'576, 16, 1}, {1'048'576 + 4'096, 17, 0}};
  on_btrfs_home([&] {
    bool passed = true;
    for (const auto& c : cases) {
      fs::remove_all(dir / "home/u");
      for (const char* name : {"one", "two"}) {
        if (!written_in_pieces(dir / "home/u" / name, c.size, kBytesPerExtent)) return false;
      }
      // The file has exactly the extents it was written in.
      auto root = tree->open_root(dir / "home");
      if (!holds(root.has_value(), "open home")) return false;
      auto u = (*root)->open_folder("u", identity_of(dir / "home/u"));
      if (!holds(u.has_value(), "open u")) return false;
      auto one = (*u)->open_file("one", identity_of(dir / "home/u/one"));
      if (!holds(one.has_value(), "open one")) return false;
      passed = holds((*one)->extent_sharing(c.extents - 1) == platform::ExtentSharing::too_many, "one extent short") &&
               holds((*one)->extent_sharing(c.extents) == platform::ExtentSharing::own, "all extents") && passed;
      HookedTree hooked;
      const auto report = scan_with(hooked);
      std::fprintf(stderr, "size %zu: duplicate_groups %llu, bytes_read %llu\n", c.size,
                   static_cast<unsigned long long>(report.duplicate_groups),
                   static_cast<unsigned long long>(hooked.bytes_read));
      passed = holds(report.duplicate_groups == c.groups, "grouped as the extents allow") &&
               holds(hooked.bytes_read == c.groups * 2 * (kFirstLookBytes + c.size), "read only when compared") &&
               passed;
    }
    return passed;
  });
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
  const auto records = walk_scan_roots(*tree, places(), kEveryOwner);
  const std::uint64_t now = static_cast<std::uint64_t>(kNow) * 10'000'000 + platform::kFiletimeUnixEpoch;
  std::size_t position = 0;
  std::uint64_t found = 0;
  while (const auto* old = next_old_temp_file(records, position, now, kOldTemporarySeconds)) {
    EXPECT_TRUE(old->path().starts_with((dir / "tmp/").string())) << old->path();
    ++found;
  }
  EXPECT_EQ(found, count);

  // A temporary folder below a root is found by its names; a folder of the same name elsewhere
  // is not one.
  const auto below = walk_scan_roots(*tree, {{dir.path()}, {dir / "tmp/"}}, kEveryOwner);
  position = 0;
  found = 0;
  while (next_old_temp_file(below, position, now, kOldTemporarySeconds) != nullptr) ++found;
  EXPECT_EQ(found, count);
}

// The old temporary figures count each file (device and inode) once, however many names or mounts
// show it, by what it holds: the smaller of its size and its allocated bytes, added without
// wrapping.
TEST_F(StorageScan, OldTemporaryBytesAreWhatEachFileHoldsCountedOnce) {
  KVX_ROOT_ONLY("mounting needs root");
  constexpr std::size_t kOneMiB = 1'048'576;
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 63;
  const ScanPlaces temporary{{dir / "tmp", dir / "vartmp"}, {dir / "tmp", dir / "vartmp"}};
  const auto sparse = [&](const std::string& name) {
    const auto path = file("tmp/" + name, 0, 'x');
    ASSERT_EQ(::truncate(path.c_str(), std::numeric_limits<off_t>::max()), 0) << std::strerror(errno);
    const timespec times[2] = {{kNow - 60 * kDay, 0}, {kNow - 60 * kDay, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  enum class Layout { one_sparse, three_sparse, hard_links, bound_twice, three_huge };
  struct Case {
    Layout layout;
    std::uint64_t files;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {Layout::one_sparse, 1, 0},          // all holes: nothing is held
      {Layout::three_sparse, 3, 0},        // nor does the sum wrap
      {Layout::hard_links, 1, kOneMiB},    // one file of 1,000 names
      {Layout::bound_twice, 1, kOneMiB},   // vartmp bound onto tmp
      {Layout::three_huge, 3, std::numeric_limits<std::uint64_t>::max()},  // saturated
  };
  Mounts mounts;
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "vartmp");
  mounts.tmpfs(dir / "tmp");  // holds a file of the largest size there is
  for (const auto& c : cases) {
    for (const auto& entry : fs::directory_iterator(dir / "tmp")) fs::remove_all(entry.path());
    HookedTree hooked;
    switch (c.layout) {
      case Layout::one_sparse:
        sparse("huge");
        break;
      case Layout::three_sparse:
        for (const char* name : {"one", "two", "three"}) sparse(name);
        break;
      case Layout::hard_links: {
        const auto original = file("tmp/big", kOneMiB, 'x', 60 * kDay);
        for (int i = 0; i < 999; ++i) {
          ASSERT_EQ(::link(original.c_str(), (dir / "tmp" / ("link-" + std::to_string(i))).c_str()), 0);
        }
        break;
      }
      case Layout::bound_twice:
        file("tmp/big", kOneMiB, 'x', 60 * kDay);
        mounts.bind(dir / "tmp", dir / "vartmp");
        break;
      case Layout::three_huge:
        for (const char* name : {"one", "two", "three"}) file(std::string("tmp/") + name, 1, 'x', 60 * kDay);
        hooked.on_attributes = [](const std::string&, platform::EntryAttributes& attributes) {
          attributes.version.size = kHuge;
          attributes.allocated_bytes = kHuge;
        };
        break;
    }
    const auto report = storage_scan(hooked, temporary, kEveryOwner, clock).value();
    EXPECT_EQ(report.old_temp_files, c.files) << static_cast<int>(c.layout);
    EXPECT_EQ(report.old_temp_bytes, c.bytes) << static_cast<int>(c.layout);
  }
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
  EXPECT_EQ(walk_scan_roots(*tree, places(), kEveryOwner, {.files = 3}).size(), 3u);
}

TEST(ScanPlaces, UsersFoldersAndTemporaryFolders) {
  const auto places = system_scan_places();
  EXPECT_EQ(places.roots, (std::vector<fs::path>{"/home", "/tmp", "/var/tmp"}));
  EXPECT_EQ(places.temporary_folders, (std::vector<fs::path>{"/tmp", "/var/tmp"}));
}

}  // namespace
}  // namespace kvx::storage
