/*
 * Checks the versions helpers: parsing and ordering of three-part numeric versions, the rules for
 * version label text, extraction of host and port from https server URLs, lookup of a name in
 * entries that may lack one, and jittered_delay. jittered_delay stretches a base delay by up to a
 * quarter, using the clock and an id. Its tests step a FakeClock by one nanosecond between calls
 * so that the jitter changes from call to call.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "support/fake_clock.h"
#include "versions/jitter.h"

#include <limits>
#include "versions/names.h"
#include "versions/server_url.h"
#include "versions/version.h"

namespace kvx::versions {
namespace {

// Exactly three dot-separated pieces of one to six decimal digits, with leading zeros allowed;
// signs, spaces, letters and empty pieces are refused.
TEST(ParseVersion, AcceptsThreeShortDigitPieces) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  } cases[] = {
      {"1.2.3", Version{1, 2, 3}},
      {"01.002.0", Version{1, 2, 0}},
      {"999999.999999.999999", Version{999999, 999999, 999999}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1.2a.3", std::nullopt},
      {"1.2.1234567", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_version(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      // Every rejection carries the same message.
      EXPECT_EQ(got.error(), "invalid version") << c.text;
    }
  }
}

TEST(ParseVersion, ComparesPartByPartAndPrints) {
  // Parts compare as numbers, so minor 10 beats 9, and text() prints without leading zeros.
  EXPECT_GT(*parse_version("1.10.0"), *parse_version("1.9.9"));
  EXPECT_EQ(*parse_version("0.5.3"), *parse_version("0.5.3"));
  EXPECT_LT(*parse_version("0.5.3"), *parse_version("0.6.0"));
  EXPECT_EQ(parse_version("01.02.03")->text(), "1.2.3");
}

// Labels hold at most 32 characters; empty text, a leading '-' or '.', spaces and underscores are
// refused.
TEST(ValidVersionText, LabelRules) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"1.0.0-rc1", true}, {"a", true},   {"1+build.5", true},      {"", false},
      {"-1", false},       {".1", false}, {"1 0", false},           {std::string(33, 'a'), false},
      {std::string(32, 'a'), true},       {"1_0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_version_text(c.text), c.valid) << c.text;
}

TEST(ParseServerUrl, HostAndPort) {
  struct Case {
    const char* url;
    std::optional<ServerEndpoint> want;
  } cases[] = {
      {"https://corvel.example", ServerEndpoint{"corvel.example", 443}},
      {"https://Corvel.Example:8443/v1/x", ServerEndpoint{"Corvel.Example", 8443}},
      {"https://h:+99", ServerEndpoint{"h", 99}},
      {"https://h?q=1", ServerEndpoint{"h", 443}},
      {"https://h#frag", ServerEndpoint{"h", 443}},
      {"https://user@h", ServerEndpoint{"user@h", 443}},
      {"https://h:65535", ServerEndpoint{"h", 65535}},
      {"https://h:", std::nullopt},
      {"https://h:+", std::nullopt},
      {"https://h:-1", std::nullopt},
      {"https://h:65536", std::nullopt},
      {"https://h:80a", std::nullopt},
      {"http://h", std::nullopt},
      {"HTTPS://h", std::nullopt},
      {"https://[::1]:443", std::nullopt},
      {"https://", std::nullopt},
      {"https://:443", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_server_url(c.url), c.want) << c.url;
}

TEST(ContainsName, SkipsEntriesWithoutAName) {
  const std::vector<std::optional<std::string>> entries = {std::nullopt, "a.onnx", "b.onnx"};
  // Each entry is its own name, so a null entry has no name and is skipped.
  const auto name_of = [](const std::optional<std::string>& e) -> const std::optional<std::string>& { return e; };
  EXPECT_TRUE(contains_name(entries, "b.onnx", name_of));
  // Matching is case-sensitive.
  EXPECT_FALSE(contains_name(entries, "B.onnx", name_of));
  EXPECT_FALSE(contains_name(std::vector<std::optional<std::string>>{}, "a", name_of));
}

// Delays run from base to 1.25 × base, so 30 s allows up to 37.5 s; a base of 0 gives exactly 0.
TEST(JitteredDelay, StaysWithinAQuarterAboveTheBase) {
  test::FakeClock clock;
  std::set<std::int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    clock.advance(std::chrono::nanoseconds(1));
    const auto d = jittered_delay(30, "20261214T153424Z-0001", clock);
    EXPECT_GE(d, std::chrono::seconds(30));
    EXPECT_LE(d, std::chrono::milliseconds(37500));
    seen.insert(d.count());
  }
  // Over 200 one-nanosecond clock steps, more than 100 distinct delays must appear.
  EXPECT_GT(seen.size(), 100u) << "the jitter should change with the time";
  EXPECT_EQ(jittered_delay(0, "x", clock), std::chrono::nanoseconds(0));
}

// Delays beyond what nanoseconds hold stay at the longest delay, never wrap to "at once".
TEST(JitteredDelay, SaturatesForHugeBases) {
  test::FakeClock clock;
  constexpr auto longest = std::chrono::nanoseconds::max();
  struct Case {
    std::uint64_t base;
    bool always_longest;  // otherwise the jitter decides
  };
  // nanoseconds::max() is about 9223372036.85 s, so a base of 9223372036 fits and 9223372037 does
  // not; at 7e9, 1.25 × base = 8.75e9 s still fits.
  const Case cases[] = {
      {7'000'000'000ULL, false},  // 1.25 x base still fits
      {9'000'000'000ULL, false},
      {9'223'372'036ULL, false},
      {9'223'372'037ULL, true},
      {10'000'000'000ULL, true},
      {std::numeric_limits<std::uint64_t>::max(), true},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      clock.advance(std::chrono::nanoseconds(1));
      const auto d = jittered_delay(c.base, "id", clock);
      // The lower bound is the base, capped at the largest whole number of seconds that
      // nanoseconds can hold.
      EXPECT_GE(d, std::chrono::seconds(std::min<std::uint64_t>(c.base, 9'223'372'036ULL))) << c.base;
      if (c.always_longest) {
        EXPECT_EQ(d, longest) << c.base;
      }
    }
  }
}

TEST(JitteredDelay, ABeforeEpochClockCountsAsZero) {
  test::FakeClock clock;
  clock.set_unix_seconds(-5);
  // Two different pre-epoch times must give the same delay because both count as time zero.
  const auto first = jittered_delay(3600, "id", clock);
  clock.set_unix_seconds(-100);
  EXPECT_EQ(jittered_delay(3600, "id", clock), first);
}

}  // namespace
}  // namespace kvx::versions
