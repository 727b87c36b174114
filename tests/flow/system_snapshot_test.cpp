/*
 * Checks system_snapshot, which reads processor times, pauses, reads them again, and then adds
 * memory, disk-counter and root disk-space figures into one JSON object. Scripted fakes replace
 * the operating system. ScriptedSystem hands out queued time readings and one memory status.
 * ScriptedPdh opens ScriptedQuery objects that replay queued collect statuses and count how many
 * are open. The fixture records each pause instead of sleeping. A processor-time or memory failure
 * fails the whole snapshot, while a counter or disk-space failure turns only its own figures to
 * null.
 */
#include "flow/system_snapshot.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "platform/linux/system.h"
#include "support/fake_disk_space.h"

namespace kvx::flow {
namespace {

using platform::PdhStatus;

// Each system_times call consumes the next queued reading, so one snapshot uses two. Once the
// queue is empty it fails with the I/O error text. memory_status fails while memory is empty, and
// tcp_statistics fails on every call.
class ScriptedSystem final : public platform::SystemInfo {
 public:
  Result<platform::ProcessorTimes> system_times() override {
    if (times.empty()) return fail("Input/output error (os error 5)");
    auto next = times.front();
    times.pop_front();
    return next;
  }
  Result<platform::MemoryStatus> memory_status() override {
    if (!memory) return fail("Permission denied (os error 13)");
    return *memory;
  }
  Result<platform::TcpStatistics> tcp_statistics(platform::AddressFamily) override { return fail("unused"); }

  std::deque<platform::ProcessorTimes> times;
  // Load 37, total 8 GiB, and 3 GiB plus 12345 bytes available. The snapshot reports 8192 MiB
  // total and 5120 MiB used, so the spare bytes do not show in the whole-MiB figure.
  std::optional<platform::MemoryStatus> memory = platform::MemoryStatus{37, 8ULL << 30, (3ULL << 30) + 12345};
};

// Disk counters whose idle time is fixed; each collect answers the next scripted status.
struct DiskScript {
  PdhStatus open_status = platform::kPdhOk;
  std::deque<PdhStatus> collects;
  double idle_percent = 75;
  int open_queries = 0;
};

class ScriptedQuery final : public platform::PdhQuery {
 public:
  // Counting in the constructor and destructor lets a test check that every query the snapshot
  // opened was destroyed again.
  explicit ScriptedQuery(DiskScript& script) : script_(script) { ++script_.open_queries; }
  ~ScriptedQuery() override { --script_.open_queries; }
  PdhStatus add_english_counter(std::string_view, platform::PdhCounter& counter) override {
    // Counters are numbered 0, 1, 2 and so on, in the order they are added.
    counter = next_++;
    return platform::kPdhOk;
  }
  PdhStatus collect() override {
    // With nothing queued, every collect succeeds.
    if (script_.collects.empty()) return platform::kPdhOk;
    const auto status = script_.collects.front();
    script_.collects.pop_front();
    return status;
  }
  PdhStatus formatted_value(platform::PdhCounter counter, platform::PdhFormattedValue& value) override {
    // Only counter 0, the first one added, reads the scripted idle percent. Its 75 appears in the
    // snapshot as 25 percent busy.
    value = {platform::kPdhOk, counter == 0 ? script_.idle_percent : 0.0};
    return platform::kPdhOk;
  }
  PdhStatus formatted_array(platform::PdhCounter, std::span<platform::PdhCounterItem>, std::uint32_t&,
                            std::uint32_t&) override {
    return platform::kPdhInvalidArgument;
  }

 private:
  DiskScript& script_;
  platform::PdhCounter next_ = 0;
};

class ScriptedPdh final : public platform::Pdh {
 public:
  PdhStatus open_query(std::unique_ptr<platform::PdhQuery>& query) override {
    // A failing open status is returned without creating a query, so open_queries does not change.
    if (script.open_status != platform::kPdhOk) return script.open_status;
    query = std::make_unique<ScriptedQuery>(script);
    return platform::kPdhOk;
  }
  DiskScript script;
};

struct SnapshotFixture : ::testing::Test {
  ScriptedSystem system;
  ScriptedPdh pdh;
  test::FakeDiskSpace disks;
  std::vector<Duration> pauses;
  SnapshotSources sources{system, pdh, disks, [this](Duration d) { pauses.push_back(d); }};

  // Each snapshot consumes both readings, so tests that take several snapshots call SetUp again to
  // refill them.
  void SetUp() override {
    // 0.4 s on 4 processors: 1.6 s in all, of which 0.4 s idle.
    system.times = {{1000, 5000, 7000}, {1000 + 4'000'000, 5000 + 6'000'000, 7000 + 10'000'000}};
  }
};

// Processor use is 1 - 0.4/1.6 = 75 percent. Disk busy is 100 - 75 idle = 25. Disk used, 33.4,
// comes from the fake's default space. The snapshot pauses once, for 400 ms, and queries disk
// space for the root path only.
TEST_F(SnapshotFixture, ReadsEveryFigureAcrossTheInterval) {
  const auto snapshot = system_snapshot(sources);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->dump(),
            R"({"cpu_percent":75.0,"disk_busy_percent":25.0,"disk_used_percent":33.4,"memory_percent":37,)"
            R"("memory_total_mib":8192,"memory_used_mib":5120})");
  EXPECT_EQ(pauses, std::vector<Duration>{Duration::from_milliseconds(400)});
  EXPECT_EQ(disks.paths, std::vector<std::filesystem::path>{"/"});
  EXPECT_EQ(pdh.script.open_queries, 0);  // its own query, closed again
}

// Disk space is removed once for all cases. Each case makes the counters fail at a different step:
// open, first collect or second collect. In each case only the two disk figures become null.
TEST_F(SnapshotFixture, CountersAndDiskSpaceDegradeToNull) {
  struct Case {
    const char* name;
    PdhStatus open_status;
    std::deque<PdhStatus> collects;
  };
  const Case cases[] = {
      {"no counters", platform::kPdhCstatusNoObject, {}},
      {"failed priming", platform::kPdhOk, {platform::kPdhNoData}},
      {"failed second collect", platform::kPdhOk, {platform::kPdhOk, platform::kPdhNoData}},
  };
  disks.space.reset();
  for (const auto& c : cases) {
    // Refills the two time readings the previous snapshot consumed. Each case sets the scripted
    // counters afresh.
    SetUp();
    pdh.script.open_status = c.open_status;
    pdh.script.collects = c.collects;
    const auto snapshot = system_snapshot(sources);
    ASSERT_TRUE(snapshot) << c.name << ": " << snapshot.error();
    EXPECT_EQ(snapshot->dump(),
              R"({"cpu_percent":75.0,"disk_busy_percent":null,"disk_used_percent":null,"memory_percent":37,)"
              R"("memory_total_mib":8192,"memory_used_mib":5120})")
        << c.name;
  }
}

TEST_F(SnapshotFixture, ProcessorPercentIsNullForTimesThatRunBackOrStandStill) {
  // In the first case the second field runs back while the others do not; in the second the
  // reading equals the first exactly. Either gives a null processor percent rather than an error.
  for (const auto& second : {platform::ProcessorTimes{1000, 4000, 9000}, platform::ProcessorTimes{1000, 5000, 7000}}) {
    system.times = {{1000, 5000, 7000}, second};
    const auto snapshot = system_snapshot(sources);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->dump().starts_with(R"({"cpu_percent":null,)")) << snapshot->dump();
  }
}

TEST_F(SnapshotFixture, UsedMemoryNeverGoesBelowZero) {
  // Total is 1 MiB but 2 MiB are available, so used memory clamps to 0 instead of going negative.
  system.memory = platform::MemoryStatus{0, 1ULL << 20, 2ULL << 20};
  const auto snapshot = system_snapshot(sources);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->dump().ends_with(R"("memory_total_mib":1,"memory_used_mib":0})")) << snapshot->dump();
}

TEST_F(SnapshotFixture, FailedTimeOrMemoryReadingsFailTheSnapshot) {
  // With only one reading queued, the read after the pause fails. Its text passes through
  // unchanged, and the pause has already been taken once.
  system.times.pop_back();
  auto snapshot = system_snapshot(sources);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error(), "Input/output error (os error 5)");
  EXPECT_EQ(pauses.size(), 1u);

  SetUp();
  // A memory failure also fails the whole snapshot, unlike counter and disk-space failures, which
  // only null their figures.
  system.memory.reset();
  snapshot = system_snapshot(sources);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error(), "Permission denied (os error 13)");
}

// The fake's default space gives 33.4 percent, and more free than total clamps to 0. A zero total
// and a missing reading both give no figure.
TEST(SystemDiskUsedPercent, TotalMinusAllFreeBlocks) {
  test::FakeDiskSpace disks;
  EXPECT_DOUBLE_EQ(*system_disk_used_percent(disks), 33.4);
  disks.space = platform::DiskSpace{100, 200};  // more free than total: nothing used
  EXPECT_DOUBLE_EQ(*system_disk_used_percent(disks), 0);
  disks.space = platform::DiskSpace{0, 0};
  EXPECT_FALSE(system_disk_used_percent(disks));
  disks.space.reset();
  EXPECT_FALSE(system_disk_used_percent(disks));
}

TEST(SystemDiskUsedPercent, TheRealRootFileSystemHasFigures) {
  // Uses the platform's real reader. The root file system must give a percentage from 0 to 100,
  // and a path that does not exist gives no reading.
  const auto disks = platform::os::make_disk_space_reader();
  const auto used = system_disk_used_percent(*disks);
  ASSERT_TRUE(used);
  EXPECT_GE(*used, 0);
  EXPECT_LE(*used, 100);
  EXPECT_FALSE(disks->disk_space("/no/such/folder"));
}

}  // namespace
}  // namespace kvx::flow
