// The storage scan over a tree of 100,000 files: its time, and how far its resident memory rises
// above where it started (bar: less than 8 MB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/linux/file_tree.h"
#include "platform/linux/system.h"
#include "storage/storage_scan.h"
#include "support/local_client.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUsers = 100;
constexpr int kFilesPerUser = 1000;

// 100 profiles of 1,000 files each: small files with profile-like names, a temporary folder per
// profile, and one pair of identical 1 MiB files in every second profile.
const kvx::test::TempDir& tree_of_files() {
  static const kvx::test::TempDir dir;
  static const bool made = [] {
    const std::string big(1'048'576, 'd');
    for (int u = 0; u < kUsers; ++u) {
      const fs::path home = dir / "home" / ("user" + std::to_string(u));
      fs::create_directories(home / "Documents/projects");
      fs::create_directories(home / ".cache/thumbnails");
      for (int i = 0; i < kFilesPerUser; ++i) {
        const fs::path folder = i % 3 == 0 ? home / "Documents/projects" : i % 3 == 1 ? home / ".cache/thumbnails" : home;
        const fs::path path = folder / ("file-" + std::to_string(i) + (i % 2 ? ".txt" : ".png"));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (u % 2 == 0 && (i == 0 || i == 3)) {
          (void)!::write(fd, big.data(), big.size());
        } else {
          (void)!::write(fd, "content", 7);
        }
        ::close(fd);
      }
    }
    return true;
  }();
  (void)made;
  return dir;
}

// The largest rise of the peak above the resident size at the start of an iteration; the first
// iteration counts most, as later ones reuse memory the allocator already holds.
class PeakRise {
 public:
  void start() {
    kvx::test::reset_peak_resident();
    before_ = kvx::test::resident_kib();
  }
  void stop() {
    const auto peak = kvx::test::peak_resident_kib();
    rise_kib_ = std::max(rise_kib_, static_cast<double>(peak) - static_cast<double>(before_));
  }
  void report(benchmark::State& state) const { state.counters["peak_rss_rise_kib"] = rise_kib_; }

 private:
  std::size_t before_ = 0;
  double rise_kib_ = 0;
};

// The scan as the pipe runs it: the record limit ends the walk at 20,000 files.
void BM_StorageScan(benchmark::State& state) {
  const auto& dir = tree_of_files();
  auto tree = kvx::platform::os::make_file_tree();
  const kvx::storage::ScanPlaces places{{dir / "home"}, {dir / "tmp"}};
  kvx::storage::StorageScanReport report;
  PeakRise memory;
  for (auto _ : state) {
    state.PauseTiming();
    memory.start();
    state.ResumeTiming();
    report = kvx::storage::storage_scan(*tree, places, kvx::platform::os::real_clock());
    state.PauseTiming();
    memory.stop();
    state.ResumeTiming();
  }
  memory.report(state);
  state.counters["files_scanned"] = static_cast<double>(report.files_scanned);
  state.counters["duplicate_groups"] = static_cast<double>(report.duplicate_groups);
}
BENCHMARK(BM_StorageScan)->Iterations(5)->Unit(benchmark::kMillisecond);

// The walk alone with the limit raised to every one of the 100,000 files.
void BM_WalkAllFiles(benchmark::State& state) {
  const auto& dir = tree_of_files();
  auto tree = kvx::platform::os::make_file_tree();
  std::size_t records = 0;
  PeakRise memory;
  for (auto _ : state) {
    state.PauseTiming();
    memory.start();
    state.ResumeTiming();
    records = kvx::storage::walk_scan_roots(*tree, {dir / "home"}, 1'000'000).size();
    state.PauseTiming();
    memory.stop();
    state.ResumeTiming();
  }
  memory.report(state);
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_WalkAllFiles)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
