/*
 * Checks the upload budget's JSON file format, its write through a temporary file, and how
 * offer_batch counts accepted bytes per UTC day or returns a wait when a file would go past the
 * limit. Each offer reads the day from the clock, so tests set or advance a FakeClock before
 * calling it. A refused file always leaves `used` unchanged.
 */
#include "upload_budget/upload_budget.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace kvx::upload_budget {
namespace {

// Seconds per day; kToday is the day number that fixture tests treat as the current UTC day.
constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kToday = 20'521;

struct BudgetFixture : ::testing::Test {
  test::FakeClock clock;
  // Sets the clock to the given number of seconds after the start of kToday.
  void at(std::int64_t seconds_into_today) { clock.set_unix_seconds(kToday * kDay + seconds_into_today); }
};

TEST(UploadBudgetFile, ReadsOnlyTwoNonNegativeIntegers) {
  EXPECT_EQ(parse_upload_budget(R"({"day":20521,"used":12288})"), (UploadBudget{20521, 12288}));
  // Key order does not matter and unknown keys are ignored.
  EXPECT_EQ(parse_upload_budget(R"({"used":1,"day":2,"other":true})"), (UploadBudget{2, 1}));
  // Rejects non-objects, missing fields, floats, exponents, negatives, strings, a value one past
  // UINT64_MAX, a leading byte-order mark and trailing text.
  for (const char* bad : {"", "[]", "null", R"({"day":1})", R"({"used":1})", R"({"day":1.0,"used":1})",
                          R"({"day":1,"used":-1})", R"({"day":1,"used":1e3})", R"({"day":"1","used":1})",
                          R"({"day":1,"used":18446744073709551616})", "\xEF\xBB\xBF{\"day\":1,\"used\":1}",
                          R"({"day":1,"used":1} x)"}) {
    // Every bad input yields the default budget rather than an error.
    EXPECT_EQ(parse_upload_budget(bad), UploadBudget{}) << bad;
  }
}

TEST(UploadBudgetFile, WritesCompactJsonThroughItsTemporaryFile) {
  test::TempDir dir;
  EXPECT_EQ(read_upload_budget(dir.path()), UploadBudget{});
  // UINT64_MAX checks that the largest count round-trips through the file exactly.
  const UploadBudget budget{20521, UINT64_MAX};
  ASSERT_TRUE(write_upload_budget(dir.path(), budget));
  EXPECT_EQ(test::read_file(dir / "upload_budget.json"), R"({"day":20521,"used":18446744073709551615})");
  // After a successful write the temporary file must be gone.
  EXPECT_FALSE(std::filesystem::exists(dir / "upload_budget.tmp"));
  EXPECT_EQ(read_upload_budget(dir.path()), budget);

  std::filesystem::remove(dir / "upload_budget.json");
  // A directory at the file's path makes reading fall back to the default and makes writing return
  // false.
  std::filesystem::create_directory(dir / "upload_budget.json");  // unreadable
  EXPECT_EQ(read_upload_budget(dir.path()), UploadBudget{});
  EXPECT_FALSE(write_upload_budget(dir.path(), budget));
}

TEST_F(BudgetFixture, AFileWithinTheLimitIsCountedUpToTheLimitExactly) {
  at(100);
  UploadBudget budget{kToday, 12'000};
  // 12000 + 4384 = 16384 = 16 × 1024, so the limit is in units of 1024 bytes, and reaching it
  // exactly is still accepted (no wait).
  EXPECT_FALSE(offer_batch(budget, 16, 4'384, "s", clock));
  EXPECT_EQ(budget.used, 16'384u);
  // One more byte would give 16385, which is over the limit, so a wait comes back.
  EXPECT_TRUE(offer_batch(budget, 16, 1, "s", clock));
  EXPECT_EQ(budget.used, 16'384u);  // a refused file is not counted

  UploadBudget unlimited{kToday, UINT64_MAX - 1};
  // A null limit means no limit, and the count saturates at UINT64_MAX instead of wrapping.
  EXPECT_FALSE(offer_batch(unlimited, std::nullopt, 10, "s", clock));
  EXPECT_EQ(unlimited.used, UINT64_MAX);
}

TEST_F(BudgetFixture, ANewDayStartsFromZero) {
  at(kDay - 1);
  UploadBudget budget{kToday, 0};
  EXPECT_FALSE(offer_batch(budget, 16, 16'384, "s", clock));
  EXPECT_TRUE(offer_batch(budget, 16, 1, "s", clock));
  // Crossing midnight moves the budget to the next day and resets `used` before counting the 100
  // bytes.
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(offer_batch(budget, 16, 100, "s", clock));
  EXPECT_EQ(budget, (UploadBudget{kToday + 1, 100}));

  // Before 1970 the day is 0.
  clock.set_unix_seconds(-10);
  EXPECT_FALSE(offer_batch(budget, std::nullopt, 5, "s", clock));
  EXPECT_EQ(budget, (UploadBudget{0, 5}));
}

TEST_F(BudgetFixture, AFileBeyondTheLimitWaitsUntilMidnightAtMostAnHourAtATime) {
  struct Case {
    std::int64_t unix_seconds;
    std::uint64_t base;
  };
  // Expected wait base is the time to midnight capped at one hour, and the wait falls between base
  // and 1.25 × base.
  const Case cases[] = {
      {kToday * kDay + kDay - 1, 1},       // one second before midnight
      {kToday * kDay + kDay - 1800, 1800},
      {kToday * kDay, 3600},               // a whole day to go, an hour at a time
      {-1, 3600},                          // before 1970: a full day
  };
  for (const auto& c : cases) {
    clock.set_unix_seconds(c.unix_seconds);
    UploadBudget budget{utc_day(clock.unix_nanoseconds()), 0};
    // A limit of 0 refuses even a single byte, which forces a wait.
    const auto wait = offer_batch(budget, 0, 1, "01773047700123456789-abcdef01234", clock);
    ASSERT_TRUE(wait);
    EXPECT_GE(wait->as_seconds(), static_cast<double>(c.base)) << c.unix_seconds;
    EXPECT_LE(wait->as_seconds(), 1.25 * static_cast<double>(c.base)) << c.unix_seconds;
    EXPECT_EQ(budget.used, 0u);
  }
}

// utc_day takes nanoseconds; 86400 × 10^9 ns is the first instant of day 1, and negative times
// count as day 0.
TEST(UtcDay, WholeDaysSince1970) {
  EXPECT_EQ(utc_day(0), 0u);
  EXPECT_EQ(utc_day(kDay * 1'000'000'000 - 1), 0u);
  EXPECT_EQ(utc_day(kDay * 1'000'000'000), 1u);
  EXPECT_EQ(utc_day(-1), 0u);
}

}  // namespace
}  // namespace kvx::upload_budget
