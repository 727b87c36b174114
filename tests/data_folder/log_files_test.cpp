/*
 * Tests the log_files helpers: temporary_path_for, write_atomic built on that temporary path, and
 * the appenders for uplink and error logs. write_atomic writes the temporary file, then moves it
 * over the target. A failed move keeps both the temporary file and the old target, and a later
 * call can still succeed. Each appender call adds one newline-ended line and does not create a
 * missing logs folder. append_error_log can also copy each line, prefixed with <3>, to a stream,
 * even when the file write fails.
 */
#include "data_folder/log_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace kvx::data_folder {
namespace {

namespace fs = std::filesystem;

TEST(TemporaryPath, ReplacesTheExtensionOrAddsOne) {
  // The last extension is swapped for .tmp, or .tmp is added when there is none. For example,
  // enrollment.key becomes enrollment.tmp, so targets that differ only in extension share one
  // temporary path.
  EXPECT_EQ(temporary_path_for("/d/state.json"), fs::path("/d/state.tmp"));
  EXPECT_EQ(temporary_path_for("/d/last_accepted"), fs::path("/d/last_accepted.tmp"));
  EXPECT_EQ(temporary_path_for("/d/enrollment.key"), fs::path("/d/enrollment.tmp"));
}

TEST(WriteAtomic, ReplacesTheTarget) {
  test::TempDir tmp;
  const auto target = tmp / "policy.json";
  test::write_file(target, "old");
  ASSERT_TRUE(write_atomic(target, "new").has_value());
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_FALSE(fs::exists(tmp / "policy.tmp"));
}

TEST(WriteAtomic, AFailedMoveLeavesTheTemporaryFileAndTheOldContent) {
  test::TempDir tmp;
  // A folder in the target's place makes the move fail after the temporary file is written.
  const auto target = tmp / "policy.json";
  test::write_file(target / "old-content", "old");

  const auto result = write_atomic(target, "new");

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
  EXPECT_EQ(test::read_file(tmp / "policy.tmp"), "new");
  EXPECT_EQ(test::read_file(target / "old-content"), "old");

  // With the folder removed, a retry replaces the leftover policy.tmp and leaves no temporary file
  // behind.
  fs::remove_all(target);
  ASSERT_TRUE(write_atomic(target, "newer").has_value());
  EXPECT_EQ(test::read_file(target), "newer");
  EXPECT_FALSE(fs::exists(tmp / "policy.tmp"));
}

TEST(WriteAtomic, DoesNotFollowALinkInTheTemporaryPlace) {
  test::TempDir tmp;
  test::write_file(tmp / "victim", "keep");
  // A link at state.tmp must make the write fail rather than write through the link to victim.
  fs::create_symlink(tmp / "victim", tmp / "state.tmp");
  EXPECT_FALSE(write_atomic(tmp / "state.json", "x").has_value());
  EXPECT_EQ(test::read_file(tmp / "victim"), "keep");
}

TEST(LogLines, AppendOneLineEachAndIgnoreAMissingFolder) {
  test::TempDir tmp;
  test::FakeClock clock;
  clock.set_unix_seconds(1797262464);  // 2026-12-14T15:34:24Z
  ASSERT_TRUE(append_log_line(tmp.path(), "uplink.log", timed_text(clock, "integrity ok (5 binaries)")).has_value());
  ASSERT_TRUE(append_error_log(tmp.path(), "first").has_value());
  ASSERT_TRUE(append_error_log(tmp.path(), "second").has_value());
  EXPECT_EQ(test::read_file(tmp / "uplink.log"), "2026-12-14T15:34:24Z integrity ok (5 binaries)\n");
  EXPECT_EQ(test::read_file(tmp / "errors.log"), "first\nsecond\n");

  const auto gone = tmp / "deleted-logs";
  // Appending into a folder that does not exist fails and does not create it.
  EXPECT_FALSE(append_error_log(gone, "lost").has_value());
  EXPECT_FALSE(fs::exists(gone));
}

TEST(ErrorLog, EveryLineGoesToTheMirrorAsWellEvenWhenTheFileFails) {
  test::TempDir tmp;
  std::ostringstream mirror;
  ASSERT_TRUE(append_error_log(tmp.path(), "integrity check failed, safe mode (neural model off): x", mirror));
  ASSERT_TRUE(append_error_log(tmp.path(), "outbox unavailable: y", mirror));
  EXPECT_EQ(test::read_file(tmp / "errors.log"),
            "integrity check failed, safe mode (neural model off): x\noutbox unavailable: y\n");
  // Each line at the journal's error priority.
  EXPECT_EQ(mirror.str(), "<3>integrity check failed, safe mode (neural model off): x\n<3>outbox unavailable: y\n");

  const auto gone = tmp / "deleted-logs";
  EXPECT_FALSE(append_error_log(gone, "lost", mirror).has_value());
  EXPECT_FALSE(fs::exists(gone));
  // The mirror still gets the lost line after the file append has failed.
  EXPECT_TRUE(mirror.str().ends_with("y\n<3>lost\n"));
}

}  // namespace
}  // namespace kvx::data_folder
