/*
 * Tests the layer that turns counter queries into disk, graphics and temperature samples. First a
 * scripted FakePdh stands in for the platform source, so open_counter_query, sample_disk_counters,
 * sample_gpu and sample_hottest_temperature see fixed values, arrays and statuses. Then the Linux
 * make_pdh reads a temporary /proc and /sys tree, with a FakeClock that sets the elapsed time
 * between collects. Rate samples need a priming collect: the first sample after opening gives no
 * figures and later ones do. Failures come back as "PDH error" text built from the status, and the
 * last test runs the same calls against this computer.
 */
#include "sensors/counters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include "platform/linux/pdh.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace kvx::sensors {
namespace {

using platform::PdhCounterItem;
using platform::PdhStatus;

// Bad readings that every sampler is expected to leave out, alongside negative values and non-OK
// item statuses.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A scripted query: fixed values and arrays per counter, and an add status per path.
struct FakeState {
  // Status for add_english_counter, looked up by path. A path that is absent or mapped to kPdhOk
  // gets a counter, and std::less<> lets the lookup take the string_view without building a
  // string.
  std::map<std::string, PdhStatus, std::less<>> add_status;
  // Returned by every collect, so a test can make one collect fail and the next one succeed.
  PdhStatus collect_status = platform::kPdhOk;
  // Indexed by counter handle, that is, by the order in which adds succeeded.
  std::vector<double> values;
  std::vector<std::vector<PdhCounterItem>> arrays;
  // Returned only once the caller's buffer is big enough, so the size probe succeeds and the fill
  // that follows fails.
  PdhStatus second_array_status = platform::kPdhOk;
  // Counts live FakeQuery objects, so a test can check that a failed open released its query.
  int open_queries = 0;
  int collects = 0;
};

// Hands out counter handles 0, 1, 2, … in order of successful adds; these handles index
// FakeState::values and FakeState::arrays.
class FakeQuery final : public platform::PdhQuery {
 public:
  explicit FakeQuery(FakeState& state) : state_(state) { ++state_.open_queries; }
  ~FakeQuery() override { --state_.open_queries; }

  PdhStatus add_english_counter(std::string_view path, platform::PdhCounter& counter) override {
    const auto it = state_.add_status.find(path);
    // A failed add returns its status without using up a handle.
    if (it != state_.add_status.end() && it->second != platform::kPdhOk) return it->second;
    counter = added_++;
    return platform::kPdhOk;
  }
  PdhStatus collect() override {
    ++state_.collects;
    return state_.collect_status;
  }
  PdhStatus formatted_value(platform::PdhCounter counter, platform::PdhFormattedValue& value) override {
    // at() throws when a counter was opened without a scripted value.
    value = {platform::kPdhCstatusInvalidData, state_.values.at(counter)};  // the value's status is not read
    return platform::kPdhOk;
  }
  // Follows a two-call protocol: a span that is too small gets kPdhMoreData with needed set, and
  // the caller resizes and calls again. For two items and an empty span, needed becomes 2 and the
  // result is kPdhMoreData.
  PdhStatus formatted_array(platform::PdhCounter counter, std::span<PdhCounterItem> items, std::uint32_t& needed,
                            std::uint32_t& count) override {
    const auto& all = state_.arrays.at(counter);
    needed = static_cast<std::uint32_t>(all.size());
    // An empty array succeeds at once with needed 0 and leaves count as the caller set it.
    if (all.empty()) return platform::kPdhOk;
    if (items.size() < all.size()) return platform::kPdhMoreData;
    if (state_.second_array_status != platform::kPdhOk) return state_.second_array_status;
    std::copy(all.begin(), all.end(), items.begin());
    count = needed;
    return platform::kPdhOk;
  }

 private:
  FakeState& state_;
  platform::PdhCounter added_ = 0;
};

class FakePdh final : public platform::Pdh {
 public:
  // Each query shares this pdh's state, so changes a test makes after opening are seen by later
  // collects and reads.
  PdhStatus open_query(std::unique_ptr<platform::PdhQuery>& query) override {
    query = std::make_unique<FakeQuery>(state);
    return platform::kPdhOk;
  }
  FakeState state;
};

// Builds one array entry; the item status defaults to OK.
PdhCounterItem item(std::string name, double value, PdhStatus cstatus = platform::kPdhOk) {
  return {std::move(name), {cstatus, value}};
}

TEST(PdhErrorText, IsEightLowerCaseHexDigits) {
  // Shorter statuses are zero-padded, so 0x7D5 becomes 000007d5.
  EXPECT_EQ(pdh_error_text(0xC0000BB8), "PDH error 0xc0000bb8");
  EXPECT_EQ(pdh_error_text(0x7D5), "PDH error 0x000007d5");
}

TEST(OpenCounterQuery, FailedAddGivesItsStatusAndClosesTheQuery) {
  FakePdh pdh;
  // The second path fails, so the query opened for the first path must be released; open_queries
  // returning to 0 shows this.
  pdh.state.add_status[std::string(kGraphicsCounterPaths[1])] = platform::kPdhCstatusNoObject;
  const auto query = open_counter_query(pdh, kGraphicsCounterPaths);
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error(), "PDH error 0xc0000bb8");
  EXPECT_EQ(pdh.state.open_queries, 0);
}

TEST(SampleDiskCounters, BusyIsOneHundredLessIdleClampedAndUnitsConverted) {
  struct Case {
    double idle, busy;
  } cases[] = {{100, 0}, {120, 0}, {75, 25}, {0, 100}, {-5, 100}};
  for (const auto& c : cases) {
    FakePdh pdh;
    // Values in the order of kDiskCounterPaths as the checks read them: idle percent, seconds per
    // transfer (0.004 s gives 4 ms), bytes per second (2 MiB) and transfers per second.
    pdh.state.values = {c.idle, 0.004, 2 * 1048576.0, 250};
    auto disk = open_disk_counters(pdh);
    ASSERT_TRUE(disk);
    // The first sample primes the query and has no figures.
    ASSERT_EQ(sample_disk_counters(*disk).value(), std::nullopt);
    const auto sample = sample_disk_counters(*disk).value().value();
    EXPECT_EQ(sample.busy_percent, c.busy) << c.idle;
    EXPECT_DOUBLE_EQ(sample.latency_ms, 4.0);
    EXPECT_EQ(sample.mib_per_sec, 2.0);
    EXPECT_EQ(sample.transfers_per_sec, 250.0);
  }
}

// Engine names are grouped by the text after "_engtype_" and summed per group, and the largest
// group, capped at 100, wins. For example, 3D 40 plus 3D 40 on two adapters gives 80, while "a"
// and "b" share the empty type, 30 + 30 = 60, which beats 3D at 50.
TEST(SampleGpu, SumsPerEngineTypeAndTakesTheBusiestType) {
  struct Case {
    const char* what;
    std::vector<PdhCounterItem> engines;
    std::optional<double> busiest;
  } cases[] = {
      {"copy and 3D of one adapter",
       {item("pid_1_luid_0x1_phys_0_eng_0_engtype_3D", 40), item("pid_1_luid_0x1_phys_0_eng_1_engtype_Copy", 40)},
       40},
      {"3D of two adapters", {item("luid_0x1_engtype_3D", 40), item("luid_0x2_engtype_3D", 40)}, 80},
      {"names without the marker share the empty type", {item("a", 30), item("b", 30), item("c_engtype_3D", 50)}, 60},
      {"capped at 100", {item("x_engtype_3D", 70), item("y_engtype_3D", 60)}, 100},
      {"bad values and bad statuses left out",
       {item("a_engtype_3D", -1), item("b_engtype_3D", kNaN), item("c_engtype_3D", kInf),
        item("d_engtype_3D", 90, platform::kPdhCstatusInvalidData), item("e_engtype_3D", 0)},
       0},
      {"only bad values give nothing", {item("a_engtype_3D", -1), item("b_engtype_3D", kNaN)}, std::nullopt},
      {"no engines give nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakePdh pdh;
    // The second array holds dedicated memory per adapter in bytes; the -5 entry is left out, so
    // only 512 MiB remains.
    pdh.state.arrays = {c.engines, {item("luid_0x1", 512 * 1048576.0), item("luid_0x2", -5)}};
    auto query = open_counter_query(pdh, kGraphicsCounterPaths);
    ASSERT_TRUE(query);
    ASSERT_EQ(sample_gpu(*query).value(), std::nullopt) << "priming";
    const auto sample = sample_gpu(*query).value();
    ASSERT_EQ(sample.has_value(), c.busiest.has_value()) << c.what;
    if (!sample) continue;
    EXPECT_EQ(sample->busiest_engine_percent, *c.busiest) << c.what;
    EXPECT_EQ(sample->dedicated_mib, 512.0) << c.what;
  }
}

// A failed collect leaves primed false, so the next good sample is still only a priming. A failed
// array read after priming keeps primed true, so the sample after it has figures without a second
// priming.
TEST(SampleGpu, FailedCollectDoesNotPrimeAndFailedReadKeepsThePriming) {
  FakePdh pdh;
  // The dedicated-memory array is empty, which gives 0 MiB rather than no sample.
  pdh.state.arrays = {{item("a_engtype_3D", 10)}, {}};
  auto query = open_counter_query(pdh, kGraphicsCounterPaths).value();
  pdh.state.collect_status = platform::kPdhNoData;
  EXPECT_EQ(sample_gpu(query).error(), "PDH error 0x800007d5");
  EXPECT_FALSE(query.primed);
  pdh.state.collect_status = platform::kPdhOk;
  EXPECT_EQ(sample_gpu(query).value(), std::nullopt);
  pdh.state.second_array_status = platform::kPdhInvalidData;
  EXPECT_EQ(sample_gpu(query).error(), "PDH error 0xc0000bc6");
  EXPECT_TRUE(query.primed);
  pdh.state.second_array_status = platform::kPdhOk;
  const auto sample = sample_gpu(query).value().value();
  EXPECT_EQ(sample.busiest_engine_percent, 10.0);
  EXPECT_EQ(sample.dedicated_mib, 0.0);
}

// Zones report Kelvin, and the hottest zone is converted by subtracting 273.15. Only 1 to 150 °C
// inclusive is kept: 273.15 K is 0 °C and dropped, 423.15 K is 150 °C and kept, and 423.16 K is
// dropped.
TEST(SampleHottestTemperature, KelvinRangeFromOneToOneHundredFiftyDegrees) {
  struct Case {
    std::vector<PdhCounterItem> zones;
    std::optional<double> hottest;
  } cases[] = {
      {{item("z", 300.15)}, 27.0},
      {{item("z", 273.15)}, std::nullopt},
      {{item("z", 274.15)}, 1.0},
      {{item("z", 423.15)}, 150.0},
      {{item("z", 423.16)}, std::nullopt},
      {{item("z", kNaN), item("y", 310.15)}, 37.0},
      {{item("z", 400.15, platform::kPdhCstatusInvalidData), item("y", 310.15)}, 37.0},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakePdh pdh;
    pdh.state.arrays = {c.zones};
    auto query = open_counter_query(pdh, kThermalCounterPaths).value();
    const auto hottest = sample_hottest_temperature(query).value();  // no priming
    ASSERT_EQ(hottest.has_value(), c.hottest.has_value());
    if (hottest) {
      // Compared with a tolerance because subtracting 273.15 is not exact in binary floating
      // point.
      EXPECT_NEAR(*hottest, *c.hottest, 1e-9);
    }
  }
}

// A /proc and /sys tree for the Linux counters.
class SysfsCounters : public ::testing::Test {
 protected:
  std::filesystem::path proc() const { return dir_ / "proc"; }
  std::filesystem::path sys() const { return dir_ / "sys"; }

  // A /sys/block entry linking to its device folder, which holds the size in sectors.
  void link_block(const std::string& name, const std::string& target, const std::string& size = "500118192\n") {
    std::filesystem::create_directories(sys() / "block");
    std::filesystem::create_symlink(target, sys() / "block" / name);
    // The path goes through block and the ".." of the target, so the size file lands in the device
    // folder the link points to.
    test::write_file(sys() / "block" / target / "size", size);
  }
  // reads sectors-read ms-reading writes sectors-written ms-writing io_ticks of one diskstats line.
  static std::string disk_line(const std::string& name, std::uint64_t reads, std::uint64_t read_sectors,
                               std::uint64_t read_ms, std::uint64_t writes, std::uint64_t write_sectors,
                               std::uint64_t write_ms, std::uint64_t io_ticks) {
    // Kernel diskstats layout: major, minor, name, then reads, reads merged, sectors read, ms
    // reading, writes, writes merged, sectors written, ms writing, in-flight and io_ticks. The
    // trailing zeros pad the remaining fields.
    return "   8       0 " + name + " " + std::to_string(reads) + " 0 " + std::to_string(read_sectors) + " " +
           std::to_string(read_ms) + " " + std::to_string(writes) + " 0 " + std::to_string(write_sectors) + " " +
           std::to_string(write_ms) + " 0 " + std::to_string(io_ticks) + " 0 0 0 0 0 0 0\n";
  }
  void write_diskstats(const std::string& text) { test::write_file(proc() / "diskstats", text); }
  void write_sys(const std::string& relative, const std::string& text) { test::write_file(sys() / relative, text); }
  // Roots the platform source at the temporary tree and uses clock_, so the elapsed time between
  // collects is whatever advance() sets.
  std::unique_ptr<platform::Pdh> pdh() { return platform::os::make_pdh(proc(), sys(), clock_); }

  test::TempDir dir_;
  test::FakeClock clock_;
};

TEST_F(SysfsCounters, DiskRatesOverRealDisksOnlyAfterThePriming) {
  link_block("vda", "../devices/pci0000:00/0000:00:02.0/virtio1/block/vda");
  link_block("nvme0n1", "../devices/pci0000:00/0000:00:04.0/nvme/nvme0/nvme0n1");
  link_block("loop0", "../devices/virtual/block/loop0");
  // The "broken" line has too few fields and must not stop the other disks from being read.
  write_diskstats(disk_line("vda", 1000, 8000, 900, 500, 4000, 700, 5000) +
                  disk_line("nvme0n1", 10, 10, 10, 10, 10, 10, 10) + disk_line("loop0", 0, 0, 0, 0, 0, 0, 0) +
                  "   8   1 broken 1 2\n");
  auto source = pdh();
  auto disk = open_disk_counters(*source);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_EQ(sample_disk_counters(*disk).value(), std::nullopt);

  // In one second: vda 40 reads and 60 writes (1 MiB, 500 ms of transfer time, busy 250 ms), the
  // idle nvme disk halves the busy share, and the virtual disk's traffic does not count.
  clock_.advance(std::chrono::seconds(1));
  // vda changes by 40 reads and 60 writes (100 per second), 1024 + 1024 sectors of 512 bytes (1
  // MiB), 300 + 200 ms over 100 transfers (5 ms each) and 250 io_ticks (25 %). Averaged with the
  // idle nvme disk, that gives 12.5 % busy.
  write_diskstats(disk_line("vda", 1040, 9024, 1200, 560, 5024, 900, 5250) +
                  disk_line("nvme0n1", 10, 10, 10, 10, 10, 10, 10) +
                  disk_line("loop0", 9999, 99999, 9999, 9999, 99999, 9999, 9999));
  const auto sample = sample_disk_counters(*disk).value().value();
  EXPECT_DOUBLE_EQ(sample.busy_percent, 12.5);
  EXPECT_DOUBLE_EQ(sample.latency_ms, 5.0);
  EXPECT_DOUBLE_EQ(sample.mib_per_sec, 1.0);
  EXPECT_DOUBLE_EQ(sample.transfers_per_sec, 100.0);

  // Without transfers the latency is 0; busy time beyond the elapsed time is 100 % busy.
  clock_.advance(std::chrono::milliseconds(500));
  // Each real disk gains 2000 ms of io_ticks in 500 ms, which clamps to 100 % each and averages to
  // 100; loop0's missing line does no harm.
  write_diskstats(disk_line("vda", 1040, 9024, 1200, 560, 5024, 900, 7250) +
                  disk_line("nvme0n1", 10, 10, 10, 10, 10, 10, 2010));
  const auto busy = sample_disk_counters(*disk).value().value();
  EXPECT_EQ(busy.busy_percent, 100.0);
  EXPECT_EQ(busy.latency_ms, 0.0);
  EXPECT_EQ(busy.transfers_per_sec, 0.0);
}

// One saturated disk reads 100 % busy: drives without a medium, eMMC boot and RPMB areas and
// devices whose size can't be read don't count as idle disks beside it.
TEST_F(SysfsCounters, OnlyDisksWithAMediumCount) {
  // A size of "0" means no medium, a size that can't be parsed ("many") leaves the device out, and
  // the boot and RPMB areas sit under mmcblk0's device folder.
  link_block("sda", "../devices/pci0000:00/ata1/host0/block/sda");
  link_block("sr0", "../devices/pci0000:00/ata2/host1/block/sr0", "0\n");
  link_block("sdb", "../devices/pci0000:00/usb1/1-1/host2/block/sdb", "0\n");  // empty card-reader slot
  link_block("mmcblk0", "../devices/platform/mmc0/mmc_host/mmc0/block/mmcblk0", "61071360\n");
  link_block("mmcblk0boot0", "../devices/platform/mmc0/mmc_host/mmc0/block/mmcblk0/mmcblk0boot0", "8192\n");
  link_block("mmcblk0boot1", "../devices/platform/mmc0/mmc_host/mmc0/block/mmcblk0/mmcblk0boot1", "8192\n");
  link_block("mmcblk0rpmb", "../devices/platform/mmc0/mmc_host/mmc0/block/mmcblk0/mmcblk0rpmb", "8192\n");
  link_block("vdz", "../devices/pci0000:00/virtio9/block/vdz", "many\n");
  // sda and the eMMC's user area are busy all the time; the other devices idle.
  const auto write_busy_ms = [&](std::uint64_t busy_ms) {
    std::string lines = disk_line("sda", 0, 0, 0, 0, 0, 0, busy_ms) + disk_line("mmcblk0", 0, 0, 0, 0, 0, 0, busy_ms);
    for (const char* idle : {"sr0", "sdb", "mmcblk0boot0", "mmcblk0boot1", "mmcblk0rpmb", "vdz"}) {
      lines += disk_line(idle, 0, 0, 0, 0, 0, 0, 0);
    }
    write_diskstats(lines);
  };
  write_busy_ms(0);
  auto source = pdh();
  auto disk = open_disk_counters(*source).value();
  ASSERT_EQ(sample_disk_counters(disk).value(), std::nullopt);
  clock_.advance(std::chrono::seconds(1));
  write_busy_ms(1000);
  EXPECT_DOUBLE_EQ(sample_disk_counters(disk).value().value().busy_percent, 100.0);

  // A disc put into the drive counts from the reading after its size appears.
  write_sys("devices/pci0000:00/ata2/host1/block/sr0/size", "1458592\n");
  clock_.advance(std::chrono::seconds(1));
  write_busy_ms(2000);
  // sr0 has its size now but still no base reading, so only sda and mmcblk0 count and the result
  // stays at 100.
  EXPECT_DOUBLE_EQ(sample_disk_counters(disk).value().value().busy_percent, 100.0);
  clock_.advance(std::chrono::seconds(1));
  write_busy_ms(3000);
  // sda and mmcblk0 are at 100 % and sr0 is idle, so the average is 200 / 3.
  EXPECT_NEAR(sample_disk_counters(disk).value().value().busy_percent, 200.0 / 3.0, 1e-9);
}

TEST_F(SysfsCounters, DiskThatWentBackOrAppearedHasNoRate) {
  link_block("sda", "../devices/pci0000:00/ata1/block/sda");
  link_block("sdb", "../devices/pci0000:00/ata2/block/sdb");
  write_diskstats(disk_line("sda", 100, 100, 100, 100, 100, 100, 900));
  auto source = pdh();
  auto disk = open_disk_counters(*source).value();
  ASSERT_EQ(sample_disk_counters(disk).value(), std::nullopt);
  clock_.advance(std::chrono::seconds(1));
  // sda's counters fell to zero and sdb has no earlier reading, so neither has a rate. The sample
  // fails instead of counting them as idle.
  write_diskstats(disk_line("sda", 0, 0, 0, 0, 0, 0, 0) + disk_line("sdb", 50, 50, 50, 50, 50, 50, 900));
  EXPECT_EQ(sample_disk_counters(disk).error(), "PDH error 0xc0000bc6") << "no made-up idle disk";
  // Both disks now have a base; the next reading has figures again.
  clock_.advance(std::chrono::seconds(1));
  write_diskstats(disk_line("sda", 10, 0, 0, 10, 0, 0, 0) + disk_line("sdb", 50, 50, 50, 50, 50, 50, 900));
  const auto sample = sample_disk_counters(disk).value().value();
  // sda's new base is the zeroed line, so 10 reads plus 10 writes in one second give 20 transfers
  // per second; sdb is unchanged.
  EXPECT_DOUBLE_EQ(sample.transfers_per_sec, 20.0);
}

TEST_F(SysfsCounters, FailedCollectDoesNotPrime) {
  link_block("vda", "../devices/pci0000:00/virtio1/block/vda");
  write_diskstats(disk_line("vda", 1, 1, 1, 1, 1, 1, 1));
  auto source = pdh();
  auto disk = open_disk_counters(*source).value();
  // Without diskstats the collect fails with a no-data status and the query stays unprimed.
  std::filesystem::remove(proc() / "diskstats");
  EXPECT_EQ(sample_disk_counters(disk).error(), "PDH error 0x800007d5");
  write_diskstats(disk_line("vda", 1, 1, 1, 1, 1, 1, 1));
  EXPECT_EQ(sample_disk_counters(disk).value(), std::nullopt);
  // This sample comes after the priming one, so it has figures.
  clock_.advance(std::chrono::seconds(2));
  EXPECT_TRUE(sample_disk_counters(disk).value().has_value());
}

TEST_F(SysfsCounters, AddFailsForCountersThisComputerLacks) {
  link_block("vda", "../devices/pci0000:00/virtio1/block/vda");
  write_diskstats(disk_line("vda", 1, 1, 1, 1, 1, 1, 1));
  auto source = pdh();
  struct Case {
    std::string_view path;
    const char* error;
  } cases[] = {
      {"\\GPU Engine(*)\\Utilization Percentage", "PDH error 0xc0000bb8"},  // no drm device
      {"\\Thermal Zone Information(*)\\Temperature", "PDH error 0xc0000bb8"},
      {"\\Memory\\Available Bytes", "PDH error 0xc0000bb8"},
      {"\\PhysicalDisk(_Total)\\Split IO/Sec", "PDH error 0xc0000bb9"},
      {"\\PhysicalDisk(0 C:)\\% Idle Time", "PDH error 0x800007d1"},
      {"PhysicalDisk", "PDH error 0xc0000bc0"},
  };
  for (const auto& c : cases) {
    // The first path is supported, so any failure comes from the second one. The GPU object fails
    // with the same status as the other objects this tree lacks because no drm card is set up.
    const std::string_view paths[] = {kDiskCounterPaths[0], c.path};
    const auto query = open_counter_query(*source, paths);
    ASSERT_FALSE(query) << c.path;
    EXPECT_EQ(query.error(), c.error) << c.path;
  }
  std::filesystem::remove(proc() / "diskstats");
  // Without diskstats, opening the disk counters fails as well.
  EXPECT_EQ(open_disk_counters(*source).error(), "PDH error 0xc0000bb8");
}

TEST_F(SysfsCounters, GraphicsFromDrmCards) {
  write_sys("class/drm/card0/device/gpu_busy_percent", "40\n");
  write_sys("class/drm/card0/device/mem_info_vram_used", "536870912\n");
  // A connector folder such as card0-HDMI-A-1 is not a card and adds nothing.
  write_sys("class/drm/card0-HDMI-A-1/status", "connected\n");
  write_sys("class/drm/card1/device/gpu_busy_percent", "45\n");
  write_sys("class/drm/card2/device/gpu_busy_percent", "busy\n");
  write_sys("class/drm/card2/device/mem_info_vram_used", "1073741824\n");
  auto source = pdh();
  auto query = open_counter_query(*source, kGraphicsCounterPaths);
  ASSERT_TRUE(query) << query.error();
  EXPECT_EQ(sample_gpu(*query).value(), std::nullopt);

  const auto engines = read_counter_array(*query->query, query->counters[0]).value();
  // Engines are named card<N>_engtype_GFX, and the entries come back in card order.
  ASSERT_EQ(engines.size(), 2u);  // card2's unreadable figure is left out
  EXPECT_EQ(engines[0].name, "card0_engtype_GFX");
  EXPECT_EQ(engines[1].name, "card1_engtype_GFX");

  const auto sample = sample_gpu(*query).value().value();
  // Both cards' engines share the GFX type, so 40 + 45 = 85. card2's memory still counts, so 512 +
  // 1024 = 1536 MiB.
  EXPECT_EQ(sample.busiest_engine_percent, 85.0);
  EXPECT_EQ(sample.dedicated_mib, 1536.0);
}

TEST_F(SysfsCounters, CardWithoutBusyFigureGivesNoGraphicsSample) {
  write_sys("class/drm/card0/device/vendor", "0x8086\n");
  auto source = pdh();
  auto query = open_counter_query(*source, kGraphicsCounterPaths).value();
  // A card without a busy figure gives no sample rather than an error, both when priming and
  // afterwards.
  EXPECT_EQ(sample_gpu(query).value(), std::nullopt);
  EXPECT_EQ(sample_gpu(query).value(), std::nullopt);
}

TEST_F(SysfsCounters, ThermalZonesInKelvinWithUnreadableZonesLeftOut) {
  // Zone files hold millidegrees Celsius, and they are reported as Kelvin.
  write_sys("class/thermal/thermal_zone0/temp", "27000\n");
  write_sys("class/thermal/thermal_zone1/temp", "garbage\n");
  write_sys("class/thermal/thermal_zone2/temp", "");
  write_sys("class/thermal/thermal_zone10/temp", "150000\n");
  write_sys("class/thermal/thermal_zone3/temp", "-40000\n");
  write_sys("class/thermal/cooling_device0/cur_state", "0\n");
  auto source = pdh();
  auto query = open_counter_query(*source, kThermalCounterPaths).value();
  EXPECT_EQ(sample_hottest_temperature(query).value(), 150.0);

  std::uint32_t needed = 0, count = 0;
  // An empty span asks only for the size.
  ASSERT_EQ(query.query->formatted_array(query.counters[0], {}, needed, count), platform::kPdhMoreData);
  std::vector<PdhCounterItem> items(needed);
  ASSERT_EQ(query.query->formatted_array(query.counters[0], items, needed, count), platform::kPdhOk);
  // Unreadable zones are listed with a bad status. Zones are ordered by number, so thermal_zone10
  // comes last and not after thermal_zone1.
  ASSERT_EQ(count, 5u);
  EXPECT_EQ(items[0].name, "thermal_zone0");
  EXPECT_EQ(items[0].value.value, 300.15);
  EXPECT_NE(items[1].value.cstatus, platform::kPdhOk);
  EXPECT_NE(items[2].value.cstatus, platform::kPdhOk);
  // -40 °C is 233.15 K; it is listed even though sampling drops it as out of range.
  EXPECT_DOUBLE_EQ(items[3].value.value, 233.15);
  EXPECT_EQ(items[4].name, "thermal_zone10");

  // Readings change between collects; a folder without zones has nothing to read.
  write_sys("class/thermal/thermal_zone10/temp", "0\n");
  EXPECT_NEAR(sample_hottest_temperature(query).value().value(), 27.0, 1e-9);
  // The folder stays but has no zones, which gives no sample and an empty array rather than an
  // error.
  std::filesystem::remove_all(sys() / "class" / "thermal");
  std::filesystem::create_directories(sys() / "class" / "thermal");
  EXPECT_EQ(sample_hottest_temperature(query).value(), std::nullopt);
  EXPECT_TRUE(read_counter_array(*query.query, query.counters[0]).value().empty());
}

TEST(RealCounters, OpenAndSampleOnThisComputer) {
  auto source = platform::os::make_pdh();
  // Each part is checked only if this computer can open it. Only success is required of the first
  // sample, since it may be the priming one.
  if (auto disk = open_disk_counters(*source)) {
    EXPECT_TRUE(sample_disk_counters(*disk).has_value());
    const auto sample = sample_disk_counters(*disk);
    // Two collects within the same instant give no rate; otherwise the figures are in range.
    if (sample && *sample) {
      EXPECT_GE((*sample)->busy_percent, 0.0);
      EXPECT_LE((*sample)->busy_percent, 100.0);
    }
  }
  if (auto thermal = open_counter_query(*source, kThermalCounterPaths)) {
    EXPECT_TRUE(sample_hottest_temperature(*thermal).has_value());
  }
}

}  // namespace
}  // namespace kvx::sensors
