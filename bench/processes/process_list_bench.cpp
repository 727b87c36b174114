// The process listing against its floor: reading /proc/[pid]/stat and /proc/[pid]/status of every
// process, measured in the same run with the same spawned processes.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/linux/pdh.h"
#include "platform/linux/processes.h"
#include "processes/process_list.h"
#include "sensors/counters.h"

namespace {

constexpr std::size_t kMostChildren = 4000;

// Idle children, each ended by its pid; they also die with the benchmark.
class Children {
 public:
  ~Children() { resize(0); }

  void resize(std::size_t count) {
    if (count > kMostChildren) std::abort();
    while (pids_.size() > count) {
      const pid_t pid = pids_.back();
      pids_.pop_back();
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    const pid_t parent = getpid();
    while (pids_.size() < count) {
      const pid_t pid = fork();
      if (pid < 0) std::abort();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        for (;;) pause();
      }
      pids_.push_back(pid);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

Children& children() {
  static Children instance;
  return instance;
}

bool read_once(int folder, const char* path, char* buffer, std::size_t size) {
  const int fd = openat(folder, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, buffer, size);
  close(fd);
  return n > 0;
}

// The floor: list /proc and read both files of every process once, each with one read, opened
// relative to the listed folder.
std::size_t read_floor() {
  static char buffer[8192];
  char path[300];
  std::size_t processes = 0;
  DIR* dir = opendir("/proc");
  const int folder = dirfd(dir);
  while (const dirent* d = readdir(dir)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "%s/stat", d->d_name);
    const bool stat = read_once(folder, path, buffer, sizeof buffer);
    std::snprintf(path, sizeof path, "%s/status", d->d_name);
    const bool status = read_once(folder, path, buffer, sizeof buffer);
    processes += stat && status;
  }
  closedir(dir);
  return processes;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Per-process figures divide by every process of /proc, kernel threads included, as the floor
// reads them all.
void per_process_counters(benchmark::State& state, std::size_t listed) {
  const std::size_t processes = read_floor();
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["per_process"] =
      benchmark::Counter(static_cast<double>(processes), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

void BM_Floor(benchmark::State& state) {
  children().resize(static_cast<std::size_t>(state.range(0)));
  std::size_t processes = 0;
  for (auto _ : state) benchmark::DoNotOptimize(processes = read_floor());
  per_process_counters(state, processes);
}

void BM_ListProcesses(benchmark::State& state) {
  children().resize(static_cast<std::size_t>(state.range(0)));
  auto table = kvx::platform::os::make_process_table();
  std::size_t processes = 0;
  for (auto _ : state) {
    auto list = kvx::processes::list_processes(*table);
    processes = list->size();
    benchmark::DoNotOptimize(list);
  }
  per_process_counters(state, processes);
}

// One tick's share of these modules, the listing and the three counter collects, timed against the
// floor in alternation so both see the same system.
void BM_TickShareAgainstFloor(benchmark::State& state) {
  children().resize(static_cast<std::size_t>(state.range(0)));
  auto table = kvx::platform::os::make_process_table();
  auto pdh = kvx::platform::os::make_pdh();
  auto disk = kvx::sensors::open_disk_counters(*pdh);
  auto graphics = kvx::sensors::open_counter_query(*pdh, kvx::sensors::kGraphicsCounterPaths);
  auto thermal = kvx::sensors::open_counter_query(*pdh, kvx::sensors::kThermalCounterPaths);
  double floor = 0, tick = 0;
  std::size_t processes = 1;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(processes = std::max<std::size_t>(read_floor(), 1));
    floor += seconds_since(start);

    start = std::chrono::steady_clock::now();
    auto list = kvx::processes::list_processes(*table);
    if (disk) benchmark::DoNotOptimize(kvx::sensors::sample_disk_counters(*disk));
    if (graphics) benchmark::DoNotOptimize(kvx::sensors::sample_gpu(*graphics));
    if (thermal) benchmark::DoNotOptimize(kvx::sensors::sample_hottest_temperature(*thermal));
    benchmark::DoNotOptimize(list);
    const double took = seconds_since(start);
    tick += took;
    state.SetIterationTime(took);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ratio_to_floor"] = tick / floor;
  state.counters["floor_ms"] = floor * 1000 / iterations;
  state.counters["per_process_us"] = tick * 1e6 / iterations / static_cast<double>(processes);
  state.counters["floor_per_process_us"] = floor * 1e6 / iterations / static_cast<double>(processes);
}

BENCHMARK(BM_Floor)->Arg(100)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListProcesses)->Arg(100)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickShareAgainstFloor)->Arg(100)->Arg(1000)->Arg(2000)->Arg(4000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
