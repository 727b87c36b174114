// The storage scan over a tree of 100,000 files: its time, and how far its resident memory rises
// above where it started (bar: less than 8 MB). Then what a user's own folders can make it cost:
// 300,000 empty folders, two sparse 64 GiB files, a file whose end keeps moving, and same-size
// pairs at both ends of a deep chain of folders. Last, what it reads from a disk with nothing
// cached, beside a duplicate finder of the field on the same trees (bars: at most 2x its bytes and
// 1.5x its time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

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
    report = *kvx::storage::storage_scan(*tree, places, kvx::storage::kEveryOwner, kvx::platform::os::real_clock());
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
    records = kvx::storage::walk_scan_roots(*tree, {{dir / "home"}, {}}, kvx::storage::kEveryOwner,
                                            {.files = 1'000'000, .folders = 1'000'000, .names = 1'000'000})
                  .size();
    state.PauseTiming();
    memory.stop();
    state.ResumeTiming();
  }
  memory.report(state);
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_WalkAllFiles)->Iterations(5)->Unit(benchmark::kMillisecond);

// 300,000 empty folders in one home. The scan runs on a thread of its own, as on the pipe server;
// what stays resident after it counts as much as its peak.
void BM_EmptyFolders(benchmark::State& state) {
  static const kvx::test::TempDir dir;
  static const bool made = [] {
    const fs::path home = dir / "home/u";
    fs::create_directories(home);
    for (int i = 0; i < 300'000; ++i) fs::create_directory(home / ("folder-" + std::to_string(i)));
    return true;
  }();
  (void)made;
  auto tree = kvx::platform::os::make_file_tree();
  const kvx::storage::ScanPlaces places{{dir / "home"}, {}};
  const auto before = kvx::test::memory_figures();
  kvx::test::MemoryFigures after;
  PeakRise memory;
  for (auto _ : state) {
    state.PauseTiming();
    memory.start();
    state.ResumeTiming();
    // Measured before the thread ends, as the pipe server's thread lives on after a scan.
    std::thread([&] {
      (void)kvx::storage::storage_scan(*tree, places, kvx::storage::kEveryOwner, kvx::platform::os::real_clock());
      after = kvx::test::memory_figures();
    }).join();
    state.PauseTiming();
    memory.stop();
    state.ResumeTiming();
  }
  memory.report(state);
  state.counters["rss_kept_kib"] = static_cast<double>(after.rss_kib) - static_cast<double>(before.rss_kib);
  state.counters["pss_kept_kib"] = static_cast<double>(after.pss_kib) - static_cast<double>(before.pss_kib);
  state.counters["uss_kept_kib"] = static_cast<double>(after.uss_kib) - static_cast<double>(before.uss_kib);
}
BENCHMARK(BM_EmptyFolders)->Iterations(3)->Unit(benchmark::kMillisecond);

constexpr off_t kSixtyFourGiB = off_t{64} << 30;

// Two sparse files of 64 GiB each: the same size, and nothing but holes to read.
void BM_SparsePair(benchmark::State& state) {
  const kvx::test::TempDir dir;
  for (const char* name : {"one", "two"}) {
    const fs::path path = dir / "tmp" / name;
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    (void)!::ftruncate(fd, kSixtyFourGiB);
    ::close(fd);
  }
  auto tree = kvx::platform::os::make_file_tree();
  const kvx::storage::ScanPlaces places{{dir / "tmp"}, {dir / "tmp"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kvx::storage::storage_scan(*tree, places, kvx::storage::kEveryOwner, kvx::platform::os::real_clock()));
  }
}
BENCHMARK(BM_SparsePair)->Iterations(1)->Unit(benchmark::kMillisecond);

// A pair of 2 MiB files, one of which grows by 64 MiB of holes at a time while the scan runs, up to
// 64 GiB: reading to the end would follow it all the way.
void BM_MovingEnd(benchmark::State& state) {
  const kvx::test::TempDir dir;
  const std::string content(2 * 1'048'576, 'm');
  int moving = -1;
  for (const char* name : {"still", "moving"}) {
    const fs::path path = dir / "tmp" / name;
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    (void)!::write(fd, content.data(), content.size());
    if (moving < 0 && std::string_view(name) == "moving") moving = fd; else ::close(fd);
  }
  auto tree = kvx::platform::os::make_file_tree();
  const kvx::storage::ScanPlaces places{{dir / "tmp"}, {dir / "tmp"}};
  for (auto _ : state) {
    state.PauseTiming();
    (void)!::ftruncate(moving, static_cast<off_t>(content.size()));
    std::atomic<bool> done = false;
    std::thread mover([&] {
      for (off_t end = static_cast<off_t>(content.size()); !done && end < kSixtyFourGiB; end += off_t{64} << 20) {
        (void)!::ftruncate(moving, end);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        kvx::storage::storage_scan(*tree, places, kvx::storage::kEveryOwner, kvx::platform::os::real_clock()));
    state.PauseTiming();
    done = true;
    mover.join();
    state.ResumeTiming();
  }
  ::close(moving);
}
BENCHMARK(BM_MovingEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

// Bytes a process has had read from storage (not from the page cache), from /proc/PID/io.
std::uint64_t storage_bytes_read(const std::string& pid) {
  std::ifstream io("/proc/" + pid + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("read_bytes: ")) return std::stoull(line.substr(12));
  }
  return 0;
}

// Written out and dropped from the page cache, with the folders' and files' metadata: the next
// reads come from the disk. Root only.
bool drop_caches() {
  ::sync();
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "3\n";
  return static_cast<bool>(drop.flush());
}

// 2,000 files of one size in 20 folders of home/u: random bytes, so that every file differs from
// its first byte on, or the same bytes in all.
const kvx::test::TempDir& files_of_one_size(std::size_t size, bool identical) {
  static std::map<std::pair<std::size_t, bool>, kvx::test::TempDir> trees;
  const auto [at, made] = trees.try_emplace({size, identical});
  if (!made) return at->second;
  std::mt19937_64 random(size);
  std::string content(size, '\0');
  for (int i = 0; i < 2'000; ++i) {
    if (!identical || i == 0) {
      for (std::size_t offset = 0; offset < size; offset += 8) {
        const auto value = random();
        std::memcpy(content.data() + offset, &value, std::min<std::size_t>(8, size - offset));
      }
    }
    const fs::path path = at->second / "home/u" / ("folder-" + std::to_string(i % 20)) / ("file-" + std::to_string(i));
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)!::write(fd, content.data(), content.size());
    ::close(fd);
  }
  return at->second;
}

struct Run {
  double seconds = 0;
  std::uint64_t bytes = 0;
};

// jdupes over the folder from a cold cache, its reads taken before it is reaped; nothing when it
// is not installed.
std::optional<Run> jdupes_over(const fs::path& folder) {
  const char* program = "/usr/bin/jdupes";
  if (::access(program, X_OK) != 0 || !drop_caches()) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string recurse = "-r", quiet = "-q", path = folder.string();
  char* argv[] = {const_cast<char*>(program), recurse.data(), quiet.data(), path.data(), nullptr};
  char* envp[] = {nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  Run run{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          storage_bytes_read(std::to_string(pid))};
  ::waitpid(pid, nullptr, 0);
  return run;
}

// The whole scan from a cold cache, beside jdupes on the same tree. The time shown is the scan's.
void BM_ColdSameSizeFiles(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool identical = state.range(1) != 0;
  const auto& dir = files_of_one_size(size, identical);
  auto tree = kvx::platform::os::make_file_tree();
  const kvx::storage::ScanPlaces places{{dir / "home"}, {}};
  kvx::storage::StorageScanReport report;
  Run scan;
  std::optional<Run> field;
  for (auto _ : state) {
    if (!drop_caches()) {
      state.SkipWithError("the page cache can be dropped only by root");
      return;
    }
    const std::uint64_t before = storage_bytes_read("self");
    const auto start = std::chrono::steady_clock::now();
    report = *kvx::storage::storage_scan(*tree, places, kvx::storage::kEveryOwner, kvx::platform::os::real_clock());
    scan = {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            storage_bytes_read("self") - before};
    state.SetIterationTime(scan.seconds);
    field = jdupes_over(dir / "home");
  }
  state.counters["duplicate_groups"] = static_cast<double>(report.duplicate_groups);
  state.counters["read_MB"] = static_cast<double>(scan.bytes) / 1e6;
  if (field) {
    state.counters["jdupes_s"] = field->seconds;
    state.counters["jdupes_read_MB"] = static_cast<double>(field->bytes) / 1e6;
    state.counters["time_x"] = scan.seconds / field->seconds;
    state.counters["read_x"] = static_cast<double>(scan.bytes) / static_cast<double>(std::max<std::uint64_t>(field->bytes, 1));
  }
}
BENCHMARK(BM_ColdSameSizeFiles)
    ->Args({1'048'576, 0})
    ->Args({8 * 1'048'576, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// One chain of `depth` folders below home/u, built one name at a time as no whole path that long
// can be opened, with `pairs` pairs of identical files of a size of their own: one file of each
// pair at the top, the other at the bottom. Each folder on the way between them is opened as
// often as the scan goes from one end to the other.
void BM_DeepPairs(benchmark::State& state) {
  const auto pairs = static_cast<int>(state.range(0));
  const auto depth = static_cast<int>(state.range(1));
  const kvx::test::TempDir dir;
  fs::create_directories(dir / "home/u");
  const auto write_pairs = [pairs](int folder, const char* end) {
    for (int pair = 0; pair < pairs; ++pair) {
      const std::string content(1'048'576 + static_cast<std::size_t>(pair), 'p');
      const std::string name = std::string(end).append("-").append(std::to_string(pair));
      const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      (void)!::write(fd, content.data(), content.size());
      ::close(fd);
    }
  };
  int folder = ::open((dir / "home/u").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  write_pairs(folder, "top");
  for (int level = 0; level < depth; ++level) {
    (void)::mkdirat(folder, "d", 0700);
    const int child = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = child;
  }
  write_pairs(folder, "bottom");
  ::close(folder);
  auto tree = kvx::platform::os::make_file_tree();
  const kvx::storage::ScanPlaces places{{dir / "home"}, {}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kvx::storage::storage_scan(*tree, places, kvx::storage::kEveryOwner, kvx::platform::os::real_clock()));
  }
  kvx::test::remove_folder_chain(dir / "home/u", "d");
}
BENCHMARK(BM_DeepPairs)->Args({50, 5'000})->Args({200, 19'980})->Iterations(1)->Unit(benchmark::kMillisecond);
