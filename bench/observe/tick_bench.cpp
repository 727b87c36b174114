// One observation tick against the raw reads of the /proc files it reads, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "observe/observer.h"
#include "platform/linux/process.h"
#include "platform/linux/system.h"

namespace {

// Lines are accepted and dropped with a success status, so the tick is measured without any output
// I/O.
class DiscardWriter final : public kvx::observe::LineWriter {
 public:
  kvx::Status write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
};

// The file is read in chunks of `size` until `read` returns 0 or an error, each chunk overwriting
// the buffer, so only the reading cost remains.
void read_raw(const char* path, char* buffer, std::size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  while (read(fd, buffer, size) > 0) {
  }
  close(fd);
}

// The 64 KiB buffer is static, kept off the stack and reused across iterations.
void BM_RawProcReads(benchmark::State& state) {
  static char buffer[65536];
  for (auto _ : state) {
    // These are the three machine-wide files read raw, giving the floor that the tick benchmark
    // below is compared against.
    read_raw("/proc/stat", buffer, sizeof buffer);
    read_raw("/proc/meminfo", buffer, sizeof buffer);
    read_raw("/proc/net/snmp", buffer, sizeof buffer);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_RawProcReads);

void BM_ObserveTick(benchmark::State& state) {
  auto system = kvx::platform::os::make_system_info();
  kvx::observe::ObserverSources sources;
  sources.clock = &kvx::platform::os::real_clock();
  sources.system = system.get();
  sources.process_id = kvx::platform::os::current_process_id();
  // The observer is built once with a 1,000 ms interval. Each iteration then runs one tick
  // directly, without waiting that interval, and writes its line to the discarding writer.
  auto observer = kvx::observe::new_observer(kvx::Duration::from_milliseconds(1000), sources);
  DiscardWriter writer;
  for (auto _ : state) {
    auto sample = kvx::observe::observe_tick(observer, writer);
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_ObserveTick);

}  // namespace

BENCHMARK_MAIN();
