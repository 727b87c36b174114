#include "outbox/outbox.h"

#include <gtest/gtest.h>

#include <set>

#include "support/temp_dir.h"

namespace kvx::outbox {
namespace {

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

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
  for (const char* name : {"01773047700123456789-abcdef01234.tmp", "x.tmp", ".tmp", "x.TMP", "a.batch", "tmp", "x.tmp.txt"}) {
    test::write_file(dir / "outbox" / name, "1");
  }
  ASSERT_TRUE(open_outbox(dir.path()));
  EXPECT_EQ(names_in(dir / "outbox"), (std::set<std::string>{".tmp", "x.TMP", "a.batch", "tmp", "x.tmp.txt"}));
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
  test::write_file(outbox->folder / "busy.batch" / "inside", "1");  // a folder that cannot be removed
  outbox->failure_count = 2;
  EXPECT_FALSE(purge_outbox(*outbox));
  EXPECT_EQ(outbox->failure_count, 2u);
}

}  // namespace
}  // namespace kvx::outbox
