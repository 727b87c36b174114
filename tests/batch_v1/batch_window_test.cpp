/*
 * Tests the batch window: fold accumulates tick samples into a BatchWindow, and close turns the
 * window into one JSON record and empties it, reading free disk space through a fake. It also
 * tests record_refusal's fixed order of field checks and the filetime helpers behind the record's
 * timestamps. The fixture fixes the clock and keeps one window across folds and closes.
 */
#include "batch_v1/batch_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "support/fake_clock.h"
#include "support/fake_disk_space.h"

namespace kvx::batch_v1 {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a tick sample with only the given measures set; every other field stays as a
// default-constructed TickSample has it.
observe::TickSample sample(std::optional<double> cpu, std::optional<double> memory = std::nullopt,
                           std::optional<double> busy = std::nullopt, std::optional<double> latency = std::nullopt) {
  observe::TickSample s;
  s.cpu_percent = cpu;
  s.memory_load_percent = memory;
  s.disk_busy_percent = busy;
  s.disk_latency_ms = latency;
  return s;
}

struct WindowFixture : ::testing::Test {
  test::FakeClock clock;
  test::FakeDiskSpace disks;
  BatchWindow window;

  void SetUp() override { clock.set_unix_seconds(1'709'280'900); }  // 2024-03-01T08:15:00Z

  // Closes and parses the record; an absent record becomes null JSON, so the failed expectation is
  // reported and the test goes on without a crash.
  nlohmann::json close_parsed(const std::optional<versions::Version>& model = std::nullopt) {
    const auto record = close(window, clock, disks, model);
    EXPECT_TRUE(record);
    return record ? nlohmann::json::parse(*record) : nlohmann::json();
  }
};

// Two folds 61 s apart: cpu values of 10 and 30 average to 20.0 with a max of 30.0, while measures
// given once keep their single value. The events fold's counts appear under app_crashes, app_hangs
// and shield_findings, and model_version is the version passed to close.
TEST_F(WindowFixture, RecordHasTheExactKeysAndNesting) {
  fold(window, sample(10, 40, 5, 2), clock);
  observe::TickSample events = sample(30);
  events.app_crashes = 2;
  events.app_hangs = 1;
  events.findings = 3;
  clock.advance(std::chrono::seconds(61));
  fold(window, events, clock);
  const auto record = close(window, clock, disks, versions::Version{1, 22, 333});
  ASSERT_TRUE(record);
  EXPECT_EQ(*record,
            R"({"agent_version":"0.5.3","app_crashes":2,"app_hangs":1,)"
            R"("cpu":{"avg_pct":20.0,"max_pct":30.0},"disk":{"busy_pct":5.0,"free_pct":66.6,"latency_ms_avg":2.0},)"
            R"("memory":{"used_pct":40.0},"model_version":"1.22.333","period_end":"2024-03-01T08:16:01Z",)"
            R"("period_start":"2024-03-01T08:15:00Z","sample_count":2,"schema_version":1,"shield_findings":3})");
  // Free space is asked for once, for the root path only.
  EXPECT_EQ(disks.paths, std::vector<std::filesystem::path>{"/"});
}

TEST_F(WindowFixture, AveragesKeepOneDecimalWithHalvesAwayFromZeroAndStayInRange) {
  struct Case {
    double value;
    const char* expected;
  };
  // Halves round away from zero to one decimal, so 33.25 gives 33.3. Values are then held to
  // 0..100, so -4 gives 0.0, 250 gives 100.0 and 99.96 rounds up to 100.0.
  const Case cases[] = {{33.35, "33.4"}, {33.25, "33.3"}, {99.96, "100.0"}, {-4, "0.0"}, {250, "100.0"}};
  for (const auto& c : cases) {
    fold(window, sample(c.value, c.value, c.value), clock);
    const auto record = close_parsed();
    for (const auto* pointer : {"/cpu/avg_pct", "/cpu/max_pct", "/memory/used_pct", "/disk/busy_pct"}) {
      EXPECT_EQ(record.at(nlohmann::json::json_pointer(pointer)).dump(), c.expected) << c.value << " " << pointer;
    }
  }
  // Latency has its own ceiling: 700 000 ms is recorded as 600 000.0.
  fold(window, sample(std::nullopt, std::nullopt, std::nullopt, 700'000), clock);
  const auto latency = close(window, clock, disks, std::nullopt);
  ASSERT_TRUE(latency);
  EXPECT_NE(latency->find(R"("latency_ms_avg":600000.0})"), std::string::npos) << *latency;
}

// NaN and infinities count as missing, so a measure with no finite sample is null while
// sample_count still counts both ticks; resetting the fake's space makes free_pct null too.
TEST_F(WindowFixture, MeasuresWithoutFiniteSamplesAreNullWhileTicksStillCount) {
  fold(window, sample(std::nullopt, kNaN, kInf, -kInf), clock);
  fold(window, sample(std::nullopt, 50), clock);
  disks.space.reset();
  const auto record = close_parsed();
  EXPECT_EQ(record["cpu"].dump(), R"({"avg_pct":null,"max_pct":null})");
  EXPECT_EQ(record["disk"].dump(), R"({"busy_pct":null,"free_pct":null,"latency_ms_avg":null})");
  EXPECT_EQ(record["memory"]["used_pct"], 50.0);
  EXPECT_EQ(record["sample_count"], 2);
  EXPECT_TRUE(record["model_version"].is_null());
}

// After 250 000 ticks and two folds of UINT32_MAX crashes, the window's counter saturates at
// UINT32_MAX instead of wrapping. The record caps sample_count at 100 000 and each event count at
// 1 000 000.
TEST_F(WindowFixture, CountsAreCappedInTheRecordAndSaturateInTheWindow) {
  for (int i = 0; i < 250'000; ++i) fold(window, sample(1), clock);
  observe::TickSample events;
  events.app_crashes = UINT32_MAX;
  events.app_hangs = 1'000'001;
  events.findings = 999'999;
  fold(window, events, clock);
  fold(window, events, clock);
  EXPECT_EQ(window.app_crashes, UINT32_MAX);
  const auto record = close_parsed();
  EXPECT_EQ(record["sample_count"], 100'000);
  EXPECT_EQ(record["app_crashes"], 1'000'000);
  EXPECT_EQ(record["app_hangs"], 1'000'000);
  EXPECT_EQ(record["shield_findings"], 1'000'000);
}

// An empty window gives no record and never asks for disk space.
TEST_F(WindowFixture, NoTickGivesNoRecord) {
  EXPECT_FALSE(close(window, clock, disks, std::nullopt));
  EXPECT_TRUE(disks.paths.empty());
}

// After a close, period_start is the time of the next fold, 45 s later, not the time of the close.
TEST_F(WindowFixture, ThePeriodStartsAtTheFirstFoldAfterAClose) {
  fold(window, sample(1), clock);
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(close(window, clock, disks, std::nullopt));
  clock.advance(std::chrono::seconds(45));
  fold(window, sample(1), clock);
  clock.advance(std::chrono::seconds(15));
  const auto record = close_parsed();
  EXPECT_EQ(record["period_start"], "2024-03-01T08:16:15Z");
  EXPECT_EQ(record["period_end"], "2024-03-01T08:16:30Z");
}

// Setting the clock before the first fold makes close refuse the record, yet the window is still
// reset, so a second close finds nothing.
TEST_F(WindowFixture, ARefusedRecordStillEmptiesTheWindow) {
  fold(window, sample(1), clock);
  clock.set_unix_seconds(1'709'280'000);
  EXPECT_FALSE(close(window, clock, disks, std::nullopt));  // the clock went back: "period"
  EXPECT_FALSE(window.started);
  EXPECT_EQ(window.sample_count, 0u);
  EXPECT_FALSE(window.cpu_max);
  EXPECT_FALSE(close(window, clock, disks, std::nullopt));
}

// Each case spoils a valid record; several also spoil a field checked later, so the expected name
// shows which check comes first.
TEST(BatchRecord, ValidationStopsAtTheFirstFailureInItsOrder) {
  BatchRecord valid;
  valid.agent_version = "0.5.3";
  valid.sample_count = 1;
  valid.period_start = valid.period_end = platform::kFiletimeUnixEpoch;
  EXPECT_FALSE(record_refusal(valid));

  struct Case {
    const char* expected;
    void (*spoil)(BatchRecord&);
  };
  const Case cases[] = {
      {"cpu.avg_pct", [](BatchRecord& r) { r.cpu_avg_pct = 100.01; r.sample_count = 0; }},
      {"cpu.max_pct", [](BatchRecord& r) { r.cpu_max_pct = kNaN; }},
      {"memory.used_pct", [](BatchRecord& r) { r.memory_used_pct = -0.1; }},
      {"disk.busy_pct", [](BatchRecord& r) { r.disk_busy_pct = kInf; }},
      {"disk.free_pct", [](BatchRecord& r) { r.disk_free_pct = 101; r.disk_latency_ms_avg = -1; }},
      {"disk.latency_ms_avg", [](BatchRecord& r) { r.disk_latency_ms_avg = 600'000.1; }},
      {"sample_count", [](BatchRecord& r) { r.sample_count = 0; r.agent_version = ""; }},
      {"agent_version", [](BatchRecord& r) { r.agent_version = ".5"; }},
      {"model_version", [](BatchRecord& r) { r.model_version = "1 2"; }},
      {"period", [](BatchRecord& r) { r.period_start += 10'000'000; }},
  };
  for (const auto& c : cases) {
    BatchRecord record = valid;
    c.spoil(record);
    EXPECT_EQ(record_refusal(record).value_or("none"), c.expected);
  }
  // The boundaries pass: -0.0, exactly 100, exactly 600 000 ms, and a start later than the end by
  // 9 999 999 units of 100 ns.
  BatchRecord edges = valid;
  edges.cpu_avg_pct = -0.0;
  edges.memory_used_pct = 100;
  edges.disk_latency_ms_avg = 600'000;
  edges.period_start += 9'999'999;  // the same second
  EXPECT_FALSE(record_refusal(edges));
}

// A filetime counts 100 ns units and is given as low then high 32-bit halves; the extra 9 999 999
// units are dropped to whole seconds, and anything before the Unix epoch prints as the epoch.
TEST(BatchTimestamp, WholeSecondsOfTheFiletimeAndTheEpochBeforeIt) {
  const std::uint64_t march = platform::kFiletimeUnixEpoch + 1'709'280'900ULL * 10'000'000 + 9'999'999;
  EXPECT_EQ(batch_timestamp(static_cast<std::uint32_t>(march), static_cast<std::uint32_t>(march >> 32)),
            "2024-03-01T08:15:00Z");
  EXPECT_EQ(batch_timestamp(platform::kFiletimeUnixEpoch - 1), "1970-01-01T00:00:00Z");
  EXPECT_EQ(batch_timestamp(0, 0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(batch_timestamp(UINT32_MAX, UINT32_MAX), "1970-01-01T00:00:00Z");  // negative as a signed number
}

// filetime_now keeps 100 ns units: 1 s plus 199 ns gives 10 000 001 units past the epoch, dropping
// the remaining 99 ns, and -5 s gives the epoch minus 50 000 000.
TEST(BatchTimestamp, TheFiletimeComesFromTheSystemClock) {
  test::FakeClock clock;
  clock.set_unix_seconds(-5);
  EXPECT_EQ(filetime_now(clock), platform::kFiletimeUnixEpoch - 50'000'000);
  clock.set_unix_seconds(1);
  clock.advance(std::chrono::nanoseconds(199));
  EXPECT_EQ(filetime_now(clock), platform::kFiletimeUnixEpoch + 10'000'001);
}

}  // namespace
}  // namespace kvx::batch_v1
