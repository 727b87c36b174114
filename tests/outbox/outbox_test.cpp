/*
 * Exercises open_outbox and purge_outbox on a temporary folder. Opening makes an "outbox" folder
 * under the given path, with any missing parents, and sweeps leftover temporary files. Purging
 * deletes batch and temporary files and resets the outbox's failure count, but only when the purge
 * succeeds. Entries that are not regular files survive both and are reported in
 * dir/logs/errors.log.
 */
#include "outbox/outbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "folder_names.h"
#include "support/temp_dir.h"

namespace kvx::outbox {
namespace {

TEST(Outbox, OpenCreatesTheFolderWithItsParents) {
  test::TempDir dir;
  const auto outbox = open_outbox(dir / "a" / "b");
  ASSERT_TRUE(outbox) << outbox.error();
  EXPECT_EQ(outbox->folder, dir / "a" / "b" / "outbox");
  EXPECT_TRUE(std::filesystem::is_directory(outbox->folder));
  EXPECT_EQ(outbox->failure_count, 0u);
}

TEST(Outbox, OpenDeletesOnlyLeftoverTemporaryFiles) {
  test::TempDir dir;
  // Only names with something before a lower-case ".tmp" suffix count as leftovers: "x.tmp" and
  // the long name go, while ".tmp", "x.TMP", "tmp" and "x.tmp.txt" stay, as the expected set below
  // shows.
  for (const char* name : {"01773047700123456789-abcdef01234.tmp", "x.tmp", ".tmp", "x.TMP", "a.batch", "tmp", "x.tmp.txt"}) {
    test::write_file(dir / "outbox" / name, "1");
  }
  ASSERT_TRUE(open_outbox(dir.path()));
  EXPECT_EQ(names_in(dir / "outbox"), (std::set<std::string>{".tmp", "x.TMP", "a.batch", "tmp", "x.tmp.txt"}));
}

// A folder, a link or a FIFO named like a leftover is not removed, does not make the outbox
// unavailable, and is logged.
TEST(Outbox, OnlyRegularFilesAreDeletedTheRestIsLeftAndLogged) {
  struct Case {
    const char* name;
    bool (*purge)(Outbox&);
  };
  // The "at open" case purges nothing, so it checks only the sweep that open_outbox itself does;
  // the "at purge" case runs the same layout through purge_outbox as well.
  const Case cases[] = {
      {"at open", [](Outbox&) { return true; }},
      {"at purge", [](Outbox& box) { return purge_outbox(box).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // errors.log is read from dir/logs afterwards, so that folder is made first.
    std::filesystem::create_directories(dir / "logs");
    test::write_file(dir / "outbox" / "a.tmp" / "inside", "1");
    test::write_file(dir / "elsewhere.txt", "keep");
    // A link named like a batch file points outside the outbox; it must stay, and its target must
    // keep its content.
    std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "outbox" / "b.batch");
    ASSERT_EQ(::mkfifo((dir / "outbox" / "c.tmp").c_str(), 0600), 0);
    test::write_file(dir / "outbox" / "d.tmp", "1");
    auto outbox = open_outbox(dir.path());
    ASSERT_TRUE(outbox) << outbox.error();
    ASSERT_TRUE(c.purge(*outbox));
    EXPECT_EQ(names_in(dir / "outbox"), (std::set<std::string>{"a.tmp", "b.batch", "c.tmp"}));
    EXPECT_EQ(test::read_file(dir / "elsewhere.txt"), "keep");
    const auto log = test::read_file(dir / "logs" / "errors.log");
    EXPECT_NE(log.find("outbox entry left in place, not a regular file: a.tmp\n"), std::string::npos) << log;
    EXPECT_NE(log.find("outbox entry left in place, not a regular file: c.tmp\n"), std::string::npos) << log;
  }
}

TEST(Outbox, OpenFailsWhenTheFolderCannotBeMade) {
  test::TempDir dir;
  test::write_file(dir / "outbox", "a file in the way");
  const auto outbox = open_outbox(dir.path());
  ASSERT_FALSE(outbox);
  EXPECT_NE(outbox.error().find("(os error "), std::string::npos) << outbox.error();
}

TEST(Outbox, PurgeDeletesBatchAndTemporaryFilesAndResetsFailures) {
  test::TempDir dir;
  auto outbox = open_outbox(dir.path());
  ASSERT_TRUE(outbox);
  // Three names match; ".batch" alone and "notes.txt" are kept, so the returned count is 3.
  for (const char* name : {"1-a.batch", "2-b.batch", "3-c.tmp", "notes.txt", ".batch"}) {
    test::write_file(outbox->folder / name, "1");
  }
  outbox->failure_count = 5;
  const auto purged = purge_outbox(*outbox);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 3u);
  EXPECT_EQ(outbox->failure_count, 0u);
  EXPECT_EQ(names_in(outbox->folder), (std::set<std::string>{"notes.txt", ".batch"}));
}

TEST(Outbox, FailedPurgeKeepsTheFailureCount) {
  test::TempDir dir;
  auto outbox = open_outbox(dir.path());
  ASSERT_TRUE(outbox);
  // Putting a regular file where the folder was makes the purge fail, so the count set just below
  // must be left as it was.
  std::filesystem::remove_all(outbox->folder);
  test::write_file(outbox->folder, "a file in the folder's place");
  outbox->failure_count = 2;
  EXPECT_FALSE(purge_outbox(*outbox));
  EXPECT_EQ(outbox->failure_count, 2u);
}

}  // namespace
}  // namespace kvx::outbox
