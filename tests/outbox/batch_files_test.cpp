/*
 * Tests the outbox's batch files: how batch_stem names a record from its time and bytes, the 8 KiB
 * write limit, which names count as pending and in what order, trimming to the newest 200,
 * dropping batches older than seven days, how name_time reads a stem, and the text form of send
 * outcomes. OutboxFixture opens a fresh outbox in a temporary folder for each test, and put drops
 * files straight into it without going through write_batch_file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/text.h"
#include "folder_names.h"
#include "crypto/hash.h"
#include "outbox/outbox.h"
#include "outbox/send_outcome.h"
#include "support/temp_dir.h"

namespace kvx::outbox {
namespace {

constexpr unsigned __int128 kSecond = 1'000'000'000;
// 1773047700.123456789 s after 1970.
constexpr unsigned __int128 kCycleStart = 1'773'047'700 * kSecond + 123'456'789;

std::string stem_digits(unsigned __int128 t) {
  std::string digits = decimal_text_128(t);
  // Left-pads to the 20 digits of a stem, so 7 becomes nineteen zeros and a 7; longer texts keep
  // all their digits rather than being cut.
  return std::string(20 - std::min<std::size_t>(20, digits.size()), '0') + digits;
}

// The same with a leading "+".
std::string signed_digits(unsigned __int128 t) { return std::string("+").append(stem_digits(t)); }

struct OutboxFixture : ::testing::Test {
  test::TempDir dir;
  Outbox outbox;
  void SetUp() override { outbox = *open_outbox(dir.path()); }
  void put(const std::string& name, const std::string& bytes = "{}") { test::write_file(outbox.folder / name, bytes); }
};

TEST(BatchStem, TwentyDigitsOfTheTimeAndElevenOfTheDigest) {
  const std::string record = R"({"schema_version":1})";
  std::string hashed(16, '\0');
  // Writes the time as 16 big-endian bytes, most significant first, which the digest takes ahead
  // of the record bytes.
  for (int i = 0; i < 16; ++i) hashed[15 - i] = static_cast<char>(static_cast<std::uint8_t>(kCycleStart >> (8 * i)));
  const auto digest = crypto::sha256(hashed + record);
  const std::string hex = hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // kCycleStart has 19 digits, so the stem gains one leading zero, then a hyphen and the first 11
  // hex characters of the digest.
  EXPECT_EQ(batch_stem(kCycleStart, record), "01773047700123456789-" + hex.substr(0, 11));

  struct Case {
    unsigned __int128 time;
    const char* digits;
  };
  // 10^20 does not fit a 64-bit literal, so it is built as the product of two factors of 10^10.
  const auto ten_to_20 = static_cast<unsigned __int128>(10'000'000'000ULL) * 10'000'000'000ULL;
  const Case cases[] = {
      {0, "00000000000000000000"},
      {7, "00000000000000000007"},
      {ten_to_20 - 1, "99999999999999999999"},
      {ten_to_20 + 42, "00000000000000000042"},  // after the year 5138 the time wraps
      {~static_cast<unsigned __int128>(0), "63374607431768211455"},  // 2^128 - 1 modulo 10^20
  };
  for (const auto& c : cases) {
    const auto stem = batch_stem(c.time, record);
    ASSERT_EQ(stem.size(), 32u);
    // The time part is the time modulo 10^20, zero-padded to 20 digits.
    EXPECT_EQ(stem.substr(0, 20), std::string(20 - std::string_view(c.digits).size(), '0') + c.digits);
    EXPECT_EQ(stem[20], '-');
  }
  EXPECT_NE(batch_stem(kCycleStart, "a"), batch_stem(kCycleStart, "b"));
  EXPECT_NE(batch_stem(kCycleStart, "a"), batch_stem(kCycleStart + 1, "a"));
}

TEST_F(OutboxFixture, WritesTheRecordBytesUnderItsStem) {
  const std::string exact(kMaxBatchBytes, 'x');
  // A record of exactly kMaxBatchBytes is accepted; one byte more is refused and no file is
  // written.
  ASSERT_TRUE(write_batch_file(outbox, exact, kCycleStart));
  const auto name = batch_stem(kCycleStart, exact) + ".batch";
  EXPECT_EQ(names_in(outbox.folder), std::set<std::string>{name});
  EXPECT_EQ(test::read_file(outbox.folder / name), exact);

  const auto refused = write_batch_file(outbox, exact + "x", kCycleStart);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "batch exceeds 8 KiB");
  EXPECT_EQ(names_in(outbox.folder).size(), 1u);
}

TEST_F(OutboxFixture, AWriteThatCannotBeMovedFailsWithTheSystemError) {
  const std::string record = "{}";
  // A non-empty folder already sits at the target name, so the final move cannot replace it.
  std::filesystem::create_directories(outbox.folder / (batch_stem(kCycleStart, record) + ".batch") / "inside");
  const auto written = write_batch_file(outbox, record, kCycleStart);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();
}

TEST_F(OutboxFixture, ListsBatchFilesOldestFirstAndPassesOverOtherNames) {
  put("00000000000000000002-aaaaaaaaaaa.batch", "22");
  put("00000000000000000001-zzzzzzzzzzz.batch", "1");
  put("notes.txt");
  put("00000000000000000000-x.BATCH");
  put("00000000000000000000-\xff\xfe.batch");  // not UTF-8
  put(".batch", "");
  put("00000000000000000003-a.tmp");
  // Only names ending in lowercase .batch with UTF-8 stems are listed, each with its stem and file
  // size; the bare .batch gives the empty stem, which sorts first.
  const auto pending = list_pending_batches(outbox.folder);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(*pending, (std::vector<PendingBatch>{{"", 0},
                                                 {"00000000000000000001-zzzzzzzzzzz", 1},
                                                 {"00000000000000000002-aaaaaaaaaaa", 2}}));
  EXPECT_FALSE(list_pending_batches(dir / "missing"));
}

TEST_F(OutboxFixture, TrimKeepsTheNewestTwoHundred) {
  // 203 batches and one other file: the three oldest stems go, and keep.txt neither counts towards
  // the 200 nor is removed, leaving 201 names.
  for (unsigned i = 0; i < 203; ++i) put(stem_digits(i) + "-h.batch");
  put("keep.txt");
  ASSERT_TRUE(trim_outbox(outbox));
  const auto left = names_in(outbox.folder);
  EXPECT_EQ(left.size(), 201u);
  for (unsigned i = 0; i < 3; ++i) EXPECT_FALSE(left.contains(stem_digits(i) + "-h.batch")) << i;
  EXPECT_TRUE(left.contains(stem_digits(3) + "-h.batch"));

  ASSERT_TRUE(trim_outbox(outbox));  // at the limit nothing goes
  EXPECT_EQ(names_in(outbox.folder).size(), 201u);
}

TEST_F(OutboxFixture, DropsFilesOlderThanSevenDaysAndUnreadableNameTimes) {
  const std::int64_t now_ns = 1'800'000'000LL * 1'000'000'000 + 5;
  // The cut-off is now minus 604800 s, seven days; a time equal to it is kept and one nanosecond
  // older is dropped.
  const auto limit = static_cast<unsigned __int128>(now_ns) - 604'800 * kSecond;
  put(stem_digits(limit) + "-a.batch");
  put(stem_digits(limit - 1) + "-b.batch");
  put(signed_digits(limit) + "-c.batch");
  put(signed_digits(limit - 1) + "-d.batch");
  put(stem_digits(limit + kSecond) + ".batch");  // no hyphen: the whole stem is the time
  // Stems whose time cannot be read are dropped too: no digits, a leading hyphen, an empty stem, a
  // sign without digits, and 2^128, one past the largest 128-bit value; notes.txt is not a batch
  // and stays.
  for (const char* name : {"abc.batch", "-5-x.batch", ".batch", "+-1.batch", "+.batch",
                           "340282366920938463463374607431768211456-x.batch", "notes.txt"}) {
    put(name);
  }
  ASSERT_TRUE(drop_stale_batches(outbox, now_ns));
  EXPECT_EQ(names_in(outbox.folder),
            (std::set<std::string>{stem_digits(limit) + "-a.batch", signed_digits(limit) + "-c.batch",
                                   stem_digits(limit + kSecond) + ".batch", "notes.txt"}));
}

TEST_F(OutboxFixture, EarlyClocksKeepTheLimitAt1970) {
  put(stem_digits(0) + "-a.batch");
  // Both clocks would put the seven-day limit before 1970; it stays at 0, so a batch at time 0
  // survives.
  ASSERT_TRUE(drop_stale_batches(outbox, -5));
  ASSERT_TRUE(drop_stale_batches(outbox, 604'799LL * 1'000'000'000));
  EXPECT_EQ(names_in(outbox.folder).size(), 1u);
}

TEST(NameTime, ReadsTheDigitsBeforeTheFirstHyphen) {
  EXPECT_EQ(name_time("340282366920938463463374607431768211455-x"), ~static_cast<unsigned __int128>(0));
  // Only the digits before the first hyphen count, after at most one leading '+'.
  EXPECT_EQ(name_time("+12-34-56"), static_cast<unsigned __int128>(12));
  for (const char* stem : {"", "+", "-", "-5", "1a-", " 1-x", "++1"}) EXPECT_FALSE(name_time(stem)) << stem;
}

TEST_F(OutboxFixture, AFailedDeleteEndsTrimAndDrop) {
  // A folder that cannot be removed, under the oldest stem.
  std::filesystem::create_directories(outbox.folder / "0-a.batch" / "inside");
  // The folder named with time 0 is stale but cannot be deleted, so the drop reports failure.
  EXPECT_FALSE(drop_stale_batches(outbox, 1'800'000'000LL * 1'000'000'000));
  for (unsigned i = 0; i < 200; ++i) put(stem_digits(i + 1) + "-h.batch");
  // With 200 other batches the folder makes 201, one over the limit; deleting it, the oldest,
  // fails, and the pass stops with nothing removed.
  const auto trimmed = trim_outbox(outbox);
  ASSERT_FALSE(trimmed);
  EXPECT_NE(trimmed.error().find("(os error "), std::string::npos);
  EXPECT_EQ(names_in(outbox.folder).size(), 201u);
}

TEST(SendOutcome, TextForms) {
  struct Case {
    SendOutcome outcome;
    const char* text;
  };
  const Case cases[] = {
      {SendOutcome::sent(SendStop::empty()), "Sent(Empty)"},
      {SendOutcome::sent(SendStop::wait_for({30, 0})), "Sent(Wait(30s))"},
      {SendOutcome::sent(SendStop::wait_for({37, 500'000'000})), "Sent(Wait(37.5s))"},
      {SendOutcome::sent(SendStop::wait_for({3612, 1})), "Sent(Wait(3612.000000001s))"},
      {SendOutcome::sent(SendStop::unauthenticated()), "Sent(Unauthenticated)"},
      {SendOutcome::sent(SendStop::consent_required()), "Sent(ConsentRequired)"},
      {SendOutcome::denied_by("consent_pending"), R"(Denied("consent_pending"))"},
      {SendOutcome::denied_by("a\"b\\c\n\x01"), R"(Denied("a\"b\\c\n\u{1}"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(send_outcome_text(c.outcome), c.text);
}

}  // namespace
}  // namespace kvx::outbox
