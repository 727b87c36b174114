#include "storage/storage_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/linux/file_tree.h"
#include "support/fake_clock.h"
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
  ASSERT_TRUE(tree->open_file(target, records[0].identity));
  const auto link = dir / "home/u/link";
  fs::create_symlink(target, link);
  EXPECT_FALSE(tree->open_file(link, records[0].identity)) << "a link is never opened, even to the right file";
  // A folder swapped for a link above the file: the identity check catches it.
  fs::rename(dir / "home/u", dir / "home/v");
  file("home/w/target", 100);
  fs::create_directory_symlink(dir / "home/w", dir / "home/u");
  EXPECT_FALSE(tree->open_file(target, records[0].identity));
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
