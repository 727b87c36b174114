// The process listing against its floor: reading /proc/[pid]/stat and /proc/[pid]/status of every
// process, measured in the same run with the same spawned processes.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "observe/observer.h"
#include "support/local_client.h"
#include "platform/linux/journal/journal_event_log.h"
#include "platform/linux/pdh.h"
#include "platform/linux/system.h"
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

// Processor time of this thread, user and system, which the waits of a busy machine do not inflate.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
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

// The machine-wide files a tick reads besides the per-process ones.
void read_machine_files() {
  static char buffer[65536];
  for (const char* path : {"/proc/stat", "/proc/meminfo", "/proc/net/snmp", "/proc/diskstats"}) {
    read_once(AT_FDCWD, path, buffer, sizeof buffer);
  }
}

class DiscardWriter final : public kvx::observe::LineWriter {
 public:
  kvx::Status write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
};

// The real operating-system layer for one observer.
struct RealSources {
  std::unique_ptr<kvx::platform::SystemInfo> system = kvx::platform::os::make_system_info();
  std::unique_ptr<kvx::platform::ProcessTable> table = kvx::platform::os::make_process_table();
  std::unique_ptr<kvx::platform::Pdh> pdh = kvx::platform::os::make_pdh();
  std::unique_ptr<kvx::platform::EventLog> events = kvx::platform::os::make_event_log();

  kvx::observe::ObserverSources sources() {
    kvx::observe::ObserverSources s;
    s.clock = &kvx::platform::os::real_clock();
    s.system = system.get();
    s.pdh = pdh.get();
    s.processes = table.get();
    s.events = events.get();
    s.process_id = static_cast<std::uint32_t>(getpid());
    return s;
  }
};

// One whole observation tick, counters, detectors and the line included, against the raw reads
// of the files it reads, timed in alternation so both see the same system.
void BM_TickAgainstFloor(benchmark::State& state) {
  children().resize(static_cast<std::size_t>(state.range(0)));
  RealSources real;
  auto observer = kvx::observe::new_observer(kvx::Duration{1, 0}, real.sources());
  DiscardWriter writer;
  double floor = 0, tick = 0, floor_cpu = 0, tick_cpu = 0;
  std::size_t processes = 1;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    double cpu_start = thread_cpu_seconds();
    read_machine_files();
    benchmark::DoNotOptimize(processes = std::max<std::size_t>(read_floor(), 1));
    floor_cpu += thread_cpu_seconds() - cpu_start;
    floor += seconds_since(start);

    start = std::chrono::steady_clock::now();
    cpu_start = thread_cpu_seconds();
    auto sample = kvx::observe::observe_tick(observer, writer);
    if (!sample) std::abort();
    tick_cpu += thread_cpu_seconds() - cpu_start;
    const double took = seconds_since(start);
    tick += took;
    state.SetIterationTime(took);
  }
  const double iterations = static_cast<double>(state.iterations());
  const double per_process = 1e6 / iterations / static_cast<double>(processes);
  state.counters["ratio_to_floor"] = tick / floor;
  state.counters["cpu_ratio_to_floor"] = tick_cpu / floor_cpu;
  state.counters["floor_ms"] = floor * 1000 / iterations;
  state.counters["per_process_us"] = tick * per_process;
  state.counters["floor_per_process_us"] = floor * per_process;
  state.counters["cpu_per_process_us"] = tick_cpu * per_process;
}

// Resident memory across 10,000 ticks while a tenth of the processes are replaced every tick.
void BM_TickMemoryUnderChurn(benchmark::State& state) {
  constexpr std::size_t kChildren = 200;
  children().resize(kChildren);
  RealSources real;
  auto observer = kvx::observe::new_observer(kvx::Duration{1, 0}, real.sources());
  DiscardWriter writer;
  std::size_t after_warm_up = 0, at_end = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10'000; ++i) {
      children().resize(kChildren - kChildren / 10);
      children().resize(kChildren);
      if (!kvx::observe::observe_tick(observer, writer)) std::abort();
      if (i == 999) after_warm_up = kvx::test::resident_kib();
    }
    at_end = kvx::test::resident_kib();
  }
  state.counters["rss_kib_at_1000"] = static_cast<double>(after_warm_up);
  state.counters["rss_kib_at_10000"] = static_cast<double>(at_end);
}

BENCHMARK(BM_Floor)->Arg(100)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListProcesses)->Arg(100)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickAgainstFloor)->Arg(100)->Arg(1000)->Arg(2000)->Arg(4000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickMemoryUnderChurn)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
