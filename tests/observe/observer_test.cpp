/*
 * Tests drive observe_tick against a fixture of proc-style files, a controllable clock and a
 * recording writer, checking the JSON line each tick writes and the Observer's state afterwards.
 * ObserverTest seeds processor, memory and TCP counters before each test. Its tick() advances the
 * clock before running one tick, so every difference-based figure is measured against the previous
 * tick. Later fixtures add per-process files, a kernel-log event source and a latency probe, while
 * the ProcReadings tests call the file parsers directly.
 */
#include "observe/observer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "proc_fixture.h"

namespace kvx::observe {
namespace {

class ObserverTest : public ::testing::Test {
 protected:
  // The counters are cumulative totals: a tick counts only their increase over the previous tick,
  // so tests set new totals and then call tick().
  void SetUp() override {
    // The three processor totals split into busy and idle time: a later test raises them by 30, 10
    // and 60 and expects 40 busy of 100, so the first two count as busy and the third as idle.
    proc.set_cpu(1000, 500, 8500);
    // Values are in KiB. A 1 GiB total with 512 MiB available gives a 50 percent load, and a 4 GiB
    // commit limit with 3 GiB committed gives 3072 MiB used.
    proc.set_memory(1024 * 1024, 512 * 1024, 4 * 1024 * 1024, 3 * 1024 * 1024);
    // Segments sent and retransmitted; this first reading is what the next tick subtracts from.
    proc.set_tcp(10'000, 10);
    // The process listing reads this directory, and a tick fails when the directory is missing.
    std::filesystem::create_directories(proc.dir / "pids");
  }
  // Advancing the clock first makes each tick one second after the last by default; passing zero
  // leaves the clock in place, for ticks with no elapsed time.
  Result<TickSample> tick(std::chrono::nanoseconds since_previous = std::chrono::seconds(1)) {
    proc.clock.advance(since_previous);
    return observe_tick(observer, writer);
  }

  test::ProcFixture proc;
  test::RecordingWriter writer;
  // Members initialise in declaration order, so the observer is built after proc exists and can
  // take its sources.
  Observer observer = new_observer(Duration::from_milliseconds(1000), proc.sources());
};

TEST_F(ObserverTest, FirstTickWritesALineWithNullsForEverythingThatNeedsAPreviousTick) {
  const auto sample = tick();
  ASSERT_TRUE(sample.has_value()) << sample.error();
  ASSERT_EQ(writer.lines.size(), 1u);
  EXPECT_EQ(writer.lines[0].back(), '\n');
  const auto line = writer.last();
  // These figures are differences or rates, so a first tick with nothing to subtract from writes
  // null for each; the memory figures need only one reading and appear at once.
  for (const char* key : {"cpu_percent", "tcp_retransmit_percent", "processes_started", "processes_exited",
                          "disk_busy_percent", "gpu_busy_percent", "temperature_c", "network_latency_ms", "neural"}) {
    EXPECT_TRUE(line.at(key).is_null()) << key;
  }
  EXPECT_EQ(line["memory_load_percent"], 50);
  EXPECT_EQ(line["commit_used_mib"], 3072) << "(4 GiB total commit - 1 GiB available) in MiB";
  // With no probe target set, the latency check reports "off".
  EXPECT_EQ(line["network_latency"], "off");
  EXPECT_EQ(line["findings"], nlohmann::json::array());
  // ts is whole seconds of Unix time and uptime_s whole seconds since boot, both taken from the
  // fixture clock.
  EXPECT_EQ(line["ts"], proc.clock.unix_nanoseconds() / 1'000'000'000);
  EXPECT_EQ(line["uptime_s"], proc.clock.boot_milliseconds() / 1000);
  EXPECT_FALSE(sample->cpu_percent.has_value());
  EXPECT_EQ(sample->memory_load_percent, 50.0);
}

TEST_F(ObserverTest, ProcessorLoadComesFromTheDifferenceOfTwoTicks) {
  ASSERT_TRUE(tick());
  proc.set_cpu(1000 + 30, 500 + 10, 8500 + 60);  // 40 busy of 100
  ASSERT_TRUE(tick());
  EXPECT_DOUBLE_EQ(writer.last()["cpu_percent"].get<double>(), 40.0);

  // A counter that went backwards gives no figure and leaves the baseline alone.
  const auto count_before = observer.cpu_baseline.count;
  proc.set_cpu(10, 10, 10);
  const auto sample = tick();
  ASSERT_TRUE(sample);
  EXPECT_TRUE(writer.last()["cpu_percent"].is_null());
  EXPECT_FALSE(sample->cpu_percent.has_value());
  EXPECT_EQ(observer.cpu_baseline.count, count_before);

  // The backwards reading became the new reference.
  proc.set_cpu(10 + 50, 10, 10 + 50);
  // Measured from the new reference (10, 10, 10), the increase is 50 busy of 100, so 50 percent.
  ASSERT_TRUE(tick());
  EXPECT_DOUBLE_EQ(writer.last()["cpu_percent"].get<double>(), 50.0);

  // No time passed at all: no figure.
  ASSERT_TRUE(tick());
  EXPECT_TRUE(writer.last()["cpu_percent"].is_null());
}

// Each tick's counters become the reference for the next, even when that tick had too few segments
// for a figure. So 499 sent gives null, the next 500 count from that tick, and 1500 retransmitted
// of 1000 sent is capped at 100. The last step's 1 of 600 is 0.1667, written to two decimals.
TEST_F(ObserverTest, RetransmissionsNeedFiveHundredSegmentsSent) {
  struct Step {
    std::uint64_t sent, retransmitted;
    nlohmann::json want;
  } steps[] = {
      {10'000, 10, nullptr},        // first tick: no previous counters
      {10'499, 20, nullptr},        // 499 sent
      {10'999, 25, 1.0},            // 500 sent since the previous tick, 5 retransmitted
      {11'999, 25 + 1'500, 100.0},  // capped at 100
      {12'299, 1'525 + 1, nullptr},
      {12'299 + 300 + 300, 1'526 + 1, 0.17},  // spans the tick that had too few: 1 of 600
  };
  for (const auto& s : steps) {
    proc.set_tcp(s.sent, s.retransmitted);
    ASSERT_TRUE(tick());
    EXPECT_EQ(writer.last()["tcp_retransmit_percent"], s.want) << s.sent;
  }
}

// A tick that cannot read the counters writes null but keeps the last good reading. The next
// tick's 1000 sent and 10 retransmitted, 1 percent, are measured from the tick before the gap.
TEST_F(ObserverTest, WithoutTcpCountersTheFigureIsAbsentAndThePreviousCountersStay) {
  proc.set_tcp(1'000, 0);
  ASSERT_TRUE(tick());
  std::filesystem::remove(proc.dir / "net" / "snmp");
  ASSERT_TRUE(tick());
  EXPECT_TRUE(writer.last()["tcp_retransmit_percent"].is_null());
  proc.set_tcp(2'000, 10);
  ASSERT_TRUE(tick());
  EXPECT_EQ(writer.last()["tcp_retransmit_percent"], 1.0) << "the difference spans both ticks";
}

// Ten identical ticks teach the memory baseline a flat level; cutting available memory to 256 MiB
// then raises the load from 50 to 75 percent, far outside it.
TEST_F(ObserverTest, AMemoryJumpAfterTheWarmUpIsABaselineAnomalyWithAnId) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tick());
  EXPECT_EQ(writer.last()["findings"], nlohmann::json::array());
  proc.set_memory(1024 * 1024, 256 * 1024);
  const auto sample = tick();
  ASSERT_TRUE(sample);
  const auto findings = writer.last()["findings"];
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0]["code"], "memory_load_anomaly");
  EXPECT_EQ(findings[0]["decision"], "ExplainOnly");
  // A finding id is "f", the recent-findings prefix, a dash and a running sequence number that
  // starts at 1.
  EXPECT_EQ(findings[0]["id"], "f" + observer.recent_findings->data.prefix + "-1");
  EXPECT_GT(findings[0]["z"].get<double>(), 1e8) << "a flat warm-up makes any change an anomaly";
  EXPECT_EQ(sample->findings, 1u);
  EXPECT_EQ(observer.recent_findings->data.entries.back().code, "memory_load_anomaly");
}

// With the shield off the tick reports and records no findings, yet the memory baseline still
// learns from all eleven readings.
TEST_F(ObserverTest, ShieldOffEmptiesTheFindingsButTheBaselinesStillLearn) {
  observer.shield = false;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tick());
  proc.set_memory(1024 * 1024, 256 * 1024);
  const auto sample = tick();
  ASSERT_TRUE(sample);
  EXPECT_EQ(writer.last()["findings"], nlohmann::json::array());
  EXPECT_EQ(sample->findings, 0u);
  EXPECT_TRUE(observer.recent_findings->data.entries.empty());
  EXPECT_EQ(observer.memory_baseline.count, 11u);
}

// Stands in for the local model: records what the tick hands it and answers as scripted.
class RecordingModel final : public TickModel {
 public:
  // Records each sample and time. On the first call it returns null; on later calls it adds one
  // finding and returns an object, which the tick writes under "neural".
  json::Value step(const FeatureSample& sample, platform::Instant now, const platform::Clock&,
                   std::vector<Finding>& found) override {
    samples.push_back(sample);
    times.push_back(now);
    // samples already holds this call's sample, so only the first call returns null.
    if (samples.size() < 2) return nullptr;
    Finding finding;
    finding.subject = "cpu_hog";
    finding.message = "model words";
    finding.kind = "neural_anomaly";
    finding.score = 0.95;
    found.push_back(std::move(finding));
    auto neural = json::Value::object();
    neural.set("kind", "cpu_hog");
    return neural;
  }
  std::optional<versions::Version> version() const override { return std::nullopt; }
  std::vector<FeatureSample> samples;
  std::vector<platform::Instant> times;
};

// The model runs on every tick with that tick's figures and the monotonic time. The finding it
// adds is written last, and its decision is ExplainOnly because it proposes no action.
TEST_F(ObserverTest, AttachedModelGetsTheTicksFiguresAndItsFindingIsTheLast) {
  auto model = std::make_unique<RecordingModel>();
  auto* recorded = model.get();
  observer.model = std::move(model);
  ASSERT_TRUE(tick());
  EXPECT_TRUE(writer.last()["neural"].is_null());
  EXPECT_FALSE(recorded->samples[0].present) << "no processor figure on the first tick";
  EXPECT_EQ(recorded->times[0], proc.clock.monotonic());
  ASSERT_TRUE(tick());
  const auto line = writer.last();
  const auto& second = recorded->samples[1];
  // The sample's present flag follows whether the line has a disk figure, so the check holds
  // without assuming either way.
  EXPECT_EQ(second.present, !line["disk_busy_percent"].is_null());
  if (second.present) {
    // The model receives figures as float, so the written double is narrowed the same way before
    // comparing.
    EXPECT_EQ(second.cpu_percent, static_cast<float>(line["cpu_percent"].get<double>()));
    EXPECT_EQ(second.memory_percent, 50.0f);
  }
  EXPECT_EQ(line["neural"], nlohmann::json::parse(R"({"kind":"cpu_hog"})"));
  ASSERT_FALSE(line["findings"].empty());
  const auto& entry = line["findings"].back();
  EXPECT_EQ(entry["code"], "neural_anomaly");
  EXPECT_EQ(entry["decision"], "ExplainOnly");
  EXPECT_EQ(entry["subject"], "cpu_hog");
  EXPECT_EQ(entry["id"], "f" + observer.recent_findings->data.prefix + "-1");
}

// A missing processor file, or a malformed memory file, fails the whole tick with the OS error
// text. On the second failure the processor times were read and stored before the memory read
// failed.
TEST_F(ObserverTest, UnreadableProcessorOrMemoryFailsTheTickWithTheOsError) {
  std::filesystem::remove(proc.dir / "stat");
  auto sample = tick();
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error(), "No such file or directory (os error 2)");

  proc.set_cpu(1, 1, 1);
  proc.set_memory(0, 0);  // malformed: no total
  sample = tick();
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error(), "Invalid argument (os error 22)");
  EXPECT_TRUE(observer.previous_processor_times.has_value()) << "step 1's times stay replaced";
  // Neither failed tick reaches the writer.
  EXPECT_TRUE(writer.lines.empty());
}

// The findings sequence counter is not rolled back when writing fails, so the id given to the
// unwritten finding is not handed out again.
TEST_F(ObserverTest, AWriterFailureFailsTheTickButKeepsTheIds) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tick());
  proc.set_memory(1024 * 1024, 256 * 1024);
  writer.fail_next = true;
  const auto sample = tick();
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error(), "Broken pipe (os error 32)");
  EXPECT_EQ(observer.recent_findings->data.seq, 1u);
}

// Each case builds a fresh fixture and overwrites one file. The cases are stat without a cpu line,
// with a non-numeric field or with too few fields; meminfo with lines missing or with more
// available than total; and snmp without the retransmission column or with a negative count.
TEST(ProcReadings, MalformedFilesAreErrorsNotFigures) {
  struct Case {
    const char* file;
    const char* content;
  } cases[] = {
      {"stat", "intr 1 2 3\n"},
      {"stat", "cpu  1 2 x 4 5 6 7\n"},
      {"stat", "cpu  1 2\n"},
      {"meminfo", "MemTotal: 100 kB\n"},
      {"meminfo", "MemTotal: 100 kB\nMemAvailable: 200 kB\nCommitLimit: 1 kB\nCommitted_AS: 1 kB\n"},
      {"net/snmp", "Tcp: OutSegs\nTcp: 12\n"},
      {"net/snmp", "Tcp: OutSegs RetransSegs\nTcp: 12 -3\n"},
  };
  for (const auto& c : cases) {
    test::ProcFixture proc;
    test::write_file(proc.dir / c.file, c.content);
    const std::string file = c.file;
    // The file name picks which parser to call; a reading that returns no value counts as failed.
    const bool failed = file == "stat"      ? !proc.system->system_times()
                        : file == "meminfo" ? !proc.system->memory_status()
                                            : !proc.system->tcp_statistics(platform::AddressFamily::inet);
    EXPECT_TRUE(failed) << c.file << ": " << c.content;
  }
}

TEST(ProcReadings, SwapIsAbsentOnlyWhenSwapTotalIsZero) {
  // A SwapTotal of zero is the only reading taken as no swap; a nonzero value and leaving the
  // figure out (nullopt) both count as swap present.
  const std::pair<std::optional<std::uint64_t>, bool> cases[] = {{0, false}, {4096, true}, {std::nullopt, true}};
  for (const auto& [swap_total_kib, present] : cases) {
    test::ProcFixture proc;
    proc.set_memory(1000, 250, 100, 300, swap_total_kib);
    const auto status = proc.system->memory_status();
    ASSERT_TRUE(status);
    // 999 only labels the nullopt row in a failure message.
    EXPECT_EQ(status->swap_present, present) << swap_total_kib.value_or(999);
  }
}

// With a 100 KiB commit limit and 300 KiB committed, the total becomes the larger, 300 KiB,
// leaving nothing available; the load is 75 percent because 250 of 1000 is available.
TEST(ProcReadings, CommitUsesTheLargerOfLimitAndCommitted) {
  test::ProcFixture proc;
  proc.set_memory(1000, 250, 100, 300);
  const auto status = proc.system->memory_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->memory_load, 75u);
  EXPECT_EQ(status->total_page_file, 300u * 1024);
  EXPECT_EQ(status->avail_page_file, 0u);
  // The fixture supplies one TCP counter set, given for inet and not repeated for inet6.
  EXPECT_FALSE(proc.system->tcp_statistics(platform::AddressFamily::inet6)) << "one counter set, reported once";
}

}  // namespace
}  // namespace kvx::observe

namespace kvx::observe {
namespace {

class ProcessTickTest : public ObserverTest {
 protected:
  // Collects the last line's findings with one code, returning an empty array when none match.
  nlohmann::json findings_with(const char* code) {
    const auto line = writer.last();
    nlohmann::json out = nlohmann::json::array();
    for (const auto& f : line["findings"]) {
      if (f["code"] == code) out.push_back(f);
    }
    // Listing order is the file system's; the subject orders the test's view.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a["subject"] < b["subject"]; });
    return out;
  }
};

// A process is identified by its pid and name. Replacing pid 2 with pid 3 counts one start and one
// exit, and a pid reused under a new name counts the same way. An unchanged listing counts
// nothing, an empty one counts both remaining processes as exited, and the first tick writes null.
TEST_F(ProcessTickTest, StartedAndExitedCountPidAndNamePairs) {
  struct Step {
    std::vector<std::pair<std::uint32_t, std::string>> processes;
    nlohmann::json started, exited;
  } steps[] = {
      {{{1, "init"}, {2, "a.exe"}}, nullptr, nullptr},
      {{{1, "init"}, {3, "c.exe"}}, 1, 1},
      {{{1, "init"}, {3, "d.exe"}}, 1, 1},  // pid 3 taken over by another program
      {{{1, "init"}, {3, "d.exe"}}, 0, 0},
      {{}, 0, 2},
  };
  for (const auto& step : steps) {
    // The directory is rebuilt each step so only this step's processes exist.
    std::filesystem::remove_all(proc.dir / "pids");
    std::filesystem::create_directories(proc.dir / "pids");
    for (const auto& [pid, name] : step.processes) proc.set_process(pid, name, 0, 1024);
    ASSERT_TRUE(tick());
    EXPECT_EQ(writer.last()["processes_started"], step.started);
    EXPECT_EQ(writer.last()["processes_exited"], step.exited);
    EXPECT_EQ(writer.last()["processes_observed"], step.processes.size());
  }
  EXPECT_TRUE(observer.process_windows.empty()) << "an empty listing drops every window";
}

// Ticks are 30 s apart and each process grows 10 MiB per tick (values in KiB), which is 1200 MiB
// per hour. The growth finding appears once, on the twentieth tick, and not on the two after it.
// At level 2 the ordinary program needs approval, while the password manager is marked protected
// and only explained.
TEST_F(ProcessTickTest, GrowingMemoryGivesOneFindingPerEpisodeWithItsDecision) {
  // A new observer with a 30 s interval replaces the fixture's, and raising max_action_level to 2
  // lets approval decisions appear.
  observer = new_observer(Duration{30, 0}, proc.sources());
  observer.max_action_level = 2;
  for (int i = 0; i < 22; ++i) {
    proc.set_process(40, "chrome.exe", 0, static_cast<std::uint64_t>(100 + 10 * i) * 1024);
    proc.set_process(41, "bitwarden.exe", 0, static_cast<std::uint64_t>(100 + 10 * i) * 1024);
    ASSERT_TRUE(tick(std::chrono::seconds(30)));
    const auto growth = findings_with("memory_growth");
    if (i == 19) {
      ASSERT_EQ(growth.size(), 2u);
      EXPECT_EQ(growth[1]["subject"], "chrome.exe");
      EXPECT_EQ(growth[1]["decision"],
                "NeedsApproval { risk: \"Unsaved work in that application may be lost if it is closed\" }");
      EXPECT_FALSE(growth[1].contains("protected"));
      EXPECT_EQ(growth[1]["score"], 1.0);
      EXPECT_NE(growth[1]["why"].get<std::string>().find("(about 1200 MiB per hour)"), std::string::npos);
      EXPECT_EQ(growth[0]["subject"], "bitwarden.exe");
      EXPECT_EQ(growth[0]["decision"], "ExplainOnly");
      EXPECT_EQ(growth[0]["protected"], true);
      EXPECT_TRUE(growth[0]["why"].get<std::string>().ends_with(
          " This is a banking, payment or password program: Kesto never acts on it or suggests closing it."));
    } else {
      EXPECT_TRUE(growth.empty()) << "tick " << i + 1;
    }
  }
}

// A zero interval samples as fast as the loop runs: the rate comes from the time the ticks took,
// and ticks with no time between them give no rate at all.
TEST_F(ProcessTickTest, AZeroIntervalGivesMemoryRatesFromTheMeasuredTicks) {
  // 10 MiB every 5 ms is 2000 MiB a second, 7200000 MiB per hour, scored 1. With no time between
  // ticks there is no rate and so no finding, and no message may print inf or nan.
  struct Case {
    const char* name;
    std::chrono::nanoseconds since_previous;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"5 ms apart", std::chrono::milliseconds(5),
       "leak.exe has kept growing its memory for the last 10 minutes (about 7200000 MiB per hour). This often "
       "means a leak; the computer may slow down when memory runs out."},
      {"no time passing", std::chrono::nanoseconds(0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines are cleared per case so the inf/nan scan sees only this case's output, and the
    // observer is rebuilt so no process window carries over.
    writer.lines.clear();
    observer = new_observer(Duration{0, 0}, proc.sources());
    std::vector<nlohmann::json> growth;
    for (int i = 0; i < 20; ++i) {
      proc.set_process(70, "leak.exe", 0, static_cast<std::uint64_t>(100 + 10 * i) * 1024);
      ASSERT_TRUE(tick(c.since_previous));
      for (const auto& finding : findings_with("memory_growth")) growth.push_back(finding);
    }
    for (const auto& line : writer.lines) {
      const auto record = nlohmann::json::parse(line);
      for (const auto& finding : record["findings"]) {
        const auto why = finding.value("why", std::string());
        EXPECT_EQ(why.find("inf"), std::string::npos) << why;
        EXPECT_EQ(why.find("nan"), std::string::npos) << why;
      }
    }
    if (!c.why) {
      EXPECT_TRUE(growth.empty());
      continue;
    }
    ASSERT_EQ(growth.size(), 1u);
    EXPECT_EQ(growth[0]["why"], *c.why);
    EXPECT_EQ(growth[0]["score"], 1.0);
  }
}

// At one tick per second the processor counter rises by 96 each tick, 96 percent of a core. The
// first sighting only sets a reference, so the report comes on the twenty-first, once, with score
// 0.24, matching the builder test for 96.
TEST_F(ProcessTickTest, ABusyProcessReportsOnItsTwentyFirstSighting) {
  for (int i = 0; i < 23; ++i) {
    proc.set_process(50, "render.exe", static_cast<std::uint64_t>(96 * i), 1024);  // 96 % of a core per second
    ASSERT_TRUE(tick());
    const auto busy = findings_with("process_cpu_sustained");
    if (i == 20) {
      ASSERT_EQ(busy.size(), 1u) << writer.lines.back();
      EXPECT_EQ(busy[0]["subject"], "render.exe");
      EXPECT_EQ(busy[0]["score"], 0.24);
      EXPECT_NE(busy[0]["why"].get<std::string>().find("(about 1.0 cores)"), std::string::npos);
    } else {
      EXPECT_TRUE(busy.empty()) << "tick " << i + 1;
    }
  }
  // The same pid under another name starts over.
  proc.set_process(50, "other.exe", 96 * 23, 1024);
  ASSERT_TRUE(tick());
  EXPECT_EQ(observer.process_windows.at(ProcessKey{50, "other.exe"}).cpu.values.size(), 0u);
}

TEST_F(ProcessTickTest, EachTickTellsTheProcessTableWhetherThereIsSwap) {
  // Memory lines only in statm, which is read only without swap.
  proc.set_process(60, "app.exe", 0, 1024);
  // The status file is rewritten without memory lines, leaving statm as the only source of the
  // process's memory.
  test::write_file(proc.dir / "pids" / "60" / "status", "Name:\tapp.exe\nState:\tS (sleeping)\n");
  test::write_file(proc.dir / "pids" / "60" / "statm", "900 300 100 10 0 200 0\n");
  // Switching swap on and back off within one observer checks that the swap state is read anew
  // each tick rather than fixed by the first.
  for (const auto& [swap_total_kib, observed] :
       std::initializer_list<std::pair<std::uint64_t, int>>{{0, 1}, {4096, 0}, {0, 1}}) {
    proc.set_memory(1024 * 1024, 512 * 1024, 4 * 1024 * 1024, 3 * 1024 * 1024, swap_total_kib);
    ASSERT_TRUE(tick());
    EXPECT_EQ(writer.last()["processes_observed"], observed) << swap_total_kib;
  }
}

// Removing the pids directory makes the listing fail, which fails the tick before anything is
// written.
TEST_F(ProcessTickTest, AFailedListingFailsTheTickAndWritesNothing) {
  std::filesystem::remove_all(proc.dir / "pids");
  const auto sample = tick();
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(writer.lines.empty());
}

}  // namespace
}  // namespace kvx::observe

#include "platform/linux/event_log.h"

namespace kvx::observe {
namespace {

// Kernel log records in the device's format, rewritten between ticks.
class CrashTickTest : public ObserverTest {
 protected:
  // Two records exist before the event log and observer are created, so the first tick finds them
  // already present.
  void SetUp() override {
    ObserverTest::SetUp();
    add_record("kernel: boot");
    add_record("old[10]: segfault at 0 ip 0000 sp 0000 error 4 in old[1000+2000]");
    events = platform::os::make_kmsg_event_log(kmsg);
    auto sources = proc.sources();
    sources.events = events.get();
    // The observer is rebuilt with the fixture's sources plus this event log; events keeps the log
    // alive for the pointer the observer holds.
    observer = new_observer(Duration{1, 0}, sources);
  }
  void add_record(const std::string& text) {
    // Each record follows the kernel log device's layout: level, sequence number, timestamp and
    // flags separated by commas, then a semicolon and the message. The whole file is rewritten
    // with every record so far.
    records += "6," + std::to_string(++seq) + ",1000,-;" + text + "\n";
    test::write_file(kmsg, records);
  }

  std::filesystem::path kmsg = proc.dir / "kmsg";
  std::string records;
  std::uint64_t seq = 0;
  std::unique_ptr<platform::EventLog> events;
};

// The first tick only moves the cursor to the newest sequence number, so the older segfault is not
// reported. After that, a "name[pid]: segfault" record becomes a crash of that name and a "task
// name:pid blocked" record a hang, in log order.
TEST_F(CrashTickTest, EventsBeforeTheFirstTickAreNotReportedLaterOnesAre) {
  auto sample = tick();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->app_crashes, 0u);
  EXPECT_EQ(observer.crash_cursor, 2u) << "the first tick only places the cursor";

  add_record("winword.exe[77]: segfault at 10 ip 0000 sp 0000 error 6 in libc.so[7f00+1000]");
  add_record("INFO: task editor:88 blocked for more than 120 seconds.");
  sample = tick();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->app_crashes, 1u);
  EXPECT_EQ(sample->app_hangs, 1u);
  const auto findings = writer.last()["findings"];
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0]["code"], "application_crash");
  EXPECT_EQ(findings[0]["subject"], "winword.exe");
  EXPECT_EQ(findings[0]["score"], 0.7);
  EXPECT_EQ(findings[0]["why"],
            "winword.exe closed unexpectedly, according to the Windows event log. Kesto only records this; nothing was changed.");
  EXPECT_EQ(findings[1]["code"], "application_hang");
  EXPECT_EQ(findings[1]["subject"], "editor");

  sample = tick();
  EXPECT_EQ(sample->app_crashes + sample->app_hangs, 0u) << "the cursor moved past them";
}

// At most 100 new events are taken per tick, oldest first, and the rest wait: 130 new crashes give
// app0 to app99, then the 30 from app100 on.
TEST_F(CrashTickTest, MoreThanAHundredNewEventsComeAHundredATick) {
  ASSERT_TRUE(tick());
  for (int i = 0; i < 130; ++i) add_record("app" + std::to_string(i) + "[1]: segfault at 0 ip 0 sp 0 error 4");
  auto sample = tick();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->app_crashes, 100u);
  EXPECT_EQ(writer.last()["findings"].back()["subject"], "app99");
  sample = tick();
  EXPECT_EQ(sample->app_crashes, 30u);
  EXPECT_EQ(writer.last()["findings"].front()["subject"], "app100");
}

// A missing log does not fail the tick and leaves the cursor unset; once the file is back, the
// next tick sets the cursor to the newest record, sequence 2.
TEST_F(CrashTickTest, AnUnreadableLogLeavesTheCursorForTheNextTick) {
  std::filesystem::remove(kmsg);
  // The event log is recreated for the missing file and the observer rebuilt around it, replacing
  // what SetUp made.
  events = platform::os::make_kmsg_event_log(kmsg);
  auto sources = proc.sources();
  sources.events = events.get();
  observer = new_observer(Duration{1, 0}, sources);
  ASSERT_TRUE(tick()) << "an event-log error never fails the tick";
  EXPECT_FALSE(observer.crash_cursor.has_value());
  test::write_file(kmsg, records);
  ASSERT_TRUE(tick());
  EXPECT_EQ(observer.crash_cursor, 2u) << "the next tick places it at the newest event";
}


// Answers every connection in 12.4 ms and counts the attempts.
class FixedConnector final : public platform::TcpConnector {
 public:
  // Resolution ignores its arguments and returns a default address.
  Result<platform::SocketAddress> resolve(std::string_view, std::uint16_t) override { return platform::SocketAddress{}; }
  Result<std::chrono::nanoseconds> time_connect(const platform::SocketAddress&, std::chrono::milliseconds,
                                                const std::atomic<bool>*) override {
    // The count shows whether the probe actually connected on a given tick.
    ++connects;
    return std::chrono::nanoseconds(12'400'000);
  }
  int connects = 0;
};

// With a consent record granting the probe, one timed connection gives 12.4 ms, shown as 12 in the
// explanation. Once a password manager appears in the process list, the probe reports
// paused_protected with no figure and makes no connection.
TEST_F(ObserverTest, ProbeRunsWithConsentAndPausesForASensitiveProgram) {
  FixedConnector connector;
  // The target combines a consent store kept in a file under the fixture directory, a server
  // endpoint and the counting connector.
  observer.probe_target = latency_probe::ProbeTarget{
      consent_store::ConsentStore{proc.dir / "network_probe.json", consent_store::ConsentScope::NetworkProbe, {}, false,
                                  &proc.clock},
      versions::ServerEndpoint{"corvel.example", 443}, &connector};
  test::write_file(proc.dir / "network_probe.json",
                   consent_store::serialize_consent_record({true, "1", "2026-01-01T00:00:00Z", 1, false, 0, false}));
  proc.set_process(40, "editor", 1, 1024);
  ASSERT_TRUE(tick());
  EXPECT_EQ(writer.last()["network_latency"], "ok");
  EXPECT_EQ(writer.last()["network_latency_ms"], 12.4);
  EXPECT_EQ(writer.last()["network_latency_why"],
            "One test connection to the Kesto server took 12 ms. Nothing else was sent.");

  proc.set_process(41, "keepass.exe", 1, 1024);
  ASSERT_TRUE(tick());
  EXPECT_EQ(writer.last()["network_latency"], "paused_protected");
  EXPECT_TRUE(writer.last()["network_latency_ms"].is_null());
  // The one attempt belongs to the first tick, so the paused tick did not connect at all.
  EXPECT_EQ(connector.connects, 1);
}

}  // namespace
}  // namespace kvx::observe
