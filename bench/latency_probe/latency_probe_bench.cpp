// The probe's own time beyond the connect: the two consent reads, the address and the socket
// close, against a listener on 127.0.0.1 (median over the iterations).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "latency_probe/latency_probe.h"
#include "platform/linux/registry.h"
#include "platform/linux/system.h"
#include "platform/linux/tcp_connector.h"
#include "support/temp_dir.h"

namespace {

void BM_ProbeOverheadBeyondConnect(benchmark::State& state) {
  using namespace kvx;
  // The address is zero-initialised, so binding to loopback with port 0 lets the kernel pick a
  // free port, which `getsockname` reads back into `sa`.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(listener, 128);
  socklen_t size = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &size);

  const test::TempDir dir;
  const auto& clock = platform::os::real_clock();
  auto connector = platform::os::make_tcp_connector(clock);
  // The target combines a NetworkProbe consent store under the temp folder, the listener's
  // loopback port converted back to host order, and the real TCP connector.
  const latency_probe::ProbeTarget target{
      consent_store::make_consent_store(dir.path(), consent_store::ConsentScope::NetworkProbe,
                                        platform::os::open_qword_key(dir / "registry", "Consent"), clock),
      versions::ServerEndpoint{"127.0.0.1", ntohs(sa.sin_port)}, connector.get()};
  // A consent record is in place before the first probe, so each iteration's consent reads find
  // one.
  test::write_file(dir / "network_probe.json",
                   consent_store::serialize_consent_record({true, "1", "2026-01-01T00:00:00Z", 1, false, 0, false}));

  std::vector<double> overhead_us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = latency_probe::probe_latency(target, false);
    const auto total = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    const auto* measured = std::get_if<latency_probe::Measured>(&result);
    if (measured == nullptr) {
      state.SkipWithError("probe did not measure");
      break;
    }
    // The overhead is the total microseconds minus the probe's own connect time, converted from
    // ms. For example, 300 µs total with 0.2 ms measured gives 100 µs.
    overhead_us.push_back(total - measured->milliseconds * 1000);
    ::close(::accept(listener, nullptr, nullptr));
    state.ResumeTiming();
  }
  ::close(listener);
  // If the first iteration already failed, there are no samples and no median counter is set.
  if (overhead_us.empty()) return;
  std::sort(overhead_us.begin(), overhead_us.end());
  // The median is the middle sample, index size/2; for 2,000 samples that is index 1000.
  state.counters["median_overhead_us"] = overhead_us[overhead_us.size() / 2];
}
BENCHMARK(BM_ProbeOverheadBeyondConnect)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
