/*
 * Tests reading, formatting and recording feedback verdicts in a JSON-lines file.
 * read_feedback_verdicts keeps only lines that are objects with string id and code fields and a
 * verdict that matches exactly, and passes over every other line. feedback_line writes an entry
 * with sorted keys and a closing newline. record_feedback appends that line to a file under a byte
 * limit. It refuses a second verdict for the same id, and when an append would pass the limit it
 * rewrites the file to its newer half first.
 */
#include "feedback/feedback.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kvx::feedback {
namespace {

TEST(FeedbackReader, TakesWellFormedLinesAndPassesOverTheRest) {
  // Accepted: CRLF endings, spaces around a line, any key order, an extra field, and a last line
  // without a newline. Passed over: the wrong case, a numeric id, an array, a string, a blank
  // line, text that is not JSON, and a missing verdict.
  const std::string text =
      "{\"code\":\"gpu_saturated\",\"id\":\"f1-1\",\"verdict\":\"helpful\"}\r\n"
      "{\"code\":\"a\",\"id\":\"f1-2\",\"verdict\":\"Helpful\"}\n"
      "{\"code\":\"a\",\"id\":3,\"verdict\":\"helpful\"}\n"
      "[\"code\",\"id\"]\n"
      "\"text\"\n"
      "\n"
      "not json\n"
      "{\"code\":\"a\",\"id\":\"f1-4\"}\n"
      "  {\"verdict\":\"false_positive\",\"id\":\"f1-5\",\"code\":\"b\",\"note\":1}  \n"
      "{\"code\":\"c\",\"id\":\"f1-6\",\"verdict\":\"reverted\"}";
  const std::vector<FeedbackEntry> expected{{"f1-1", "gpu_saturated", FeedbackVerdict::Helpful},
                                            {"f1-5", "b", FeedbackVerdict::FalsePositive},
                                            {"f1-6", "c", FeedbackVerdict::Reverted}};
  EXPECT_EQ(read_feedback_verdicts(text), expected);
  EXPECT_TRUE(read_feedback_verdicts("").empty());
}

TEST(FeedbackReader, VerdictTextsMatchExactly) {
  EXPECT_EQ(parse_verdict("not_helpful"), FeedbackVerdict::NotHelpful);
  // No trimming or case folding is done, and the empty text matches no verdict.
  for (const char* text : {"Helpful", "helpful ", "NOT_HELPFUL", "", "reverted\n"}) {
    EXPECT_FALSE(parse_verdict(text)) << text;
  }
}

TEST(FeedbackLine, SortedKeysAndANewline) {
  EXPECT_EQ(feedback_line({"f0123456789ab-7", "gpu_saturated", FeedbackVerdict::Helpful}),
            "{\"code\":\"gpu_saturated\",\"id\":\"f0123456789ab-7\",\"verdict\":\"helpful\"}\n");
}

class FeedbackFile : public ::testing::Test {
 protected:
  // Entries differ only by id, so duplicate checks depend on the id alone.
  FeedbackEntry entry(int n) { return {"f-" + std::to_string(n), "memory_growth", FeedbackVerdict::NotHelpful}; }
  std::filesystem::path path() const { return dir / "feedback.jsonl"; }
  test::TempDir dir;
};

TEST_F(FeedbackFile, AppendsAndRefusesASecondVerdictForTheSameId) {
  EXPECT_EQ(record_feedback(path(), 1048576, entry(1)), FeedbackWrite::Recorded);
  auto again = entry(1);
  again.verdict = FeedbackVerdict::Helpful;
  // The second verdict differs, but the same id is still refused and the file is left unchanged.
  EXPECT_EQ(record_feedback(path(), 1048576, again), FeedbackWrite::AlreadyRecorded);
  EXPECT_EQ(test::read_file(path()), feedback_line(entry(1)));
}

TEST_F(FeedbackFile, SkippedLinesDoNotCountAsRecorded) {
  // A line with an unknown verdict is not read as an entry, so f-1 does not yet count as recorded.
  test::write_file(path(), "{\"code\":\"memory_growth\",\"id\":\"f-1\",\"verdict\":\"maybe\"}\n");
  EXPECT_EQ(record_feedback(path(), 1048576, entry(1)), FeedbackWrite::Recorded);
}

TEST_F(FeedbackFile, RewriteKeepsTheNewerHalf) {
  struct Case {
    int old_entries;
    int first_kept;
  };
  // Valid entries before position n/2 are dropped and the rest are kept. With 9 entries, 1 to 4 go
  // and 5 to 9 stay; with 8, 1 to 4 go and 5 to 8 stay. The garbage line is dropped as well.
  for (const Case c : {Case{9, 5}, Case{8, 5}}) {
    std::string content = "garbage line\n";
    for (int i = 1; i <= c.old_entries; ++i) content += feedback_line(entry(i));
    test::write_file(path(), content);
    // The limit is one byte short of fitting the new line, which forces a rewrite.
    const auto limit = content.size() + feedback_line(entry(100)).size() - 1;
    ASSERT_EQ(record_feedback(path(), limit, entry(100)), FeedbackWrite::Recorded);
    std::string expected;
    for (int i = c.first_kept; i <= c.old_entries; ++i) expected += feedback_line(entry(i));
    expected += feedback_line(entry(100));
    EXPECT_EQ(test::read_file(path()), expected) << c.old_entries;
    EXPECT_FALSE(std::filesystem::exists(dir / "feedback.tmp"));
  }
}

TEST_F(FeedbackFile, LineThatFitsExactlyIsAppended) {
  const std::string content = feedback_line(entry(1));
  test::write_file(path(), content);
  // The limit is inclusive: a file that ends exactly at it still takes the append.
  const auto limit = content.size() + feedback_line(entry(2)).size();
  ASSERT_EQ(record_feedback(path(), limit, entry(2)), FeedbackWrite::Recorded);
  EXPECT_EQ(test::read_file(path()), content + feedback_line(entry(2)));
}

TEST_F(FeedbackFile, FileThatIsNotUtf8CountsAsEmpty) {
  // Bytes that are not UTF-8 make the file count as empty. entry(1) is appended again, and the
  // later rewrite keeps nothing of the old content.
  const std::string broken = feedback_line(entry(1)) + "\xff\xfe\n";
  test::write_file(path(), broken);
  EXPECT_EQ(record_feedback(path(), 1048576, entry(1)), FeedbackWrite::Recorded);
  EXPECT_EQ(test::read_file(path()), broken + feedback_line(entry(1)));
  // The limit equals the current size, so the append would overflow. The rewrite keeps nothing
  // from a file that counts as empty and leaves only entry 2.
  EXPECT_EQ(record_feedback(path(), test::read_file(path()).size(), entry(2)), FeedbackWrite::Recorded);
  EXPECT_EQ(test::read_file(path()), feedback_line(entry(2)));
}

TEST_F(FeedbackFile, UnwritableFileIsStorageUnavailable) {
  // A missing parent folder is not created. When the feedback path is itself a directory, the
  // write fails as well.
  std::filesystem::create_directories(path());
  EXPECT_EQ(record_feedback(dir / "missing" / "feedback.jsonl", 1048576, entry(1)), FeedbackWrite::StorageUnavailable);
  EXPECT_EQ(record_feedback(path(), 1048576, entry(1)), FeedbackWrite::StorageUnavailable);
}

}  // namespace
}  // namespace kvx::feedback
