// The pipe server over its real socket, running in this process as in the service.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "ipc/pipe_server.h"
#include "pipe/pipe_transport.h"
#include "platform/linux/local_socket.h"
#include "platform/linux/system.h"
#include "support/local_client.h"
#include "support/temp_dir.h"

namespace {

using namespace kvx;

// One server for the whole run; its thread, like the service's, never ends.
struct Server {
  // The constructor pushes 256 "memory_growth" findings into a buffer created with 256 as its
  // first argument, so a "recent" request has a large reply to send. Failing to listen on the
  // socket, or to start the server, aborts the process, since no benchmark here can run without
  // it.
  Server() : channel(service_cells::new_service_events()) {
    const auto& clock = platform::os::real_clock();
    findings = observe::new_recent_findings(256, clock, 1);
    for (int i = 0; i < 256; ++i) observe::push_recent_finding(findings->data, "memory_growth");
    auto listener = platform::os::listen_local_socket(socket_path());
    if (!listener) std::abort();
    auto started = pipe::start_pipe_server(
        std::move(*listener),
        ipc::new_pipe_server(dir.path(), channel.sender, service_cells::new_telemetry_revoked(), findings, {}),
        pipe::real_timing(clock));
    if (!started) std::abort();
  }
  std::filesystem::path socket_path() const { return dir / "run" / "Kestovane.sock"; }
  // Each call opens a new connection, writes one request and reads one reply line; a failed send
  // just yields whatever `read_line` returns.
  std::string exchange(std::string_view request) {
    test::LocalClient client(socket_path());
    client.send(request);
    return client.read_line();
  }
  // This takes messages off the service event channel until a receive yields anything other than a
  // message, so events raised by requests do not pile up and count as memory growth.
  void drain() {
    while (channel.receiver.receive_until({}).kind == service_cells::Received::Kind::Message) {
    }
  }

  test::TempDir dir;
  service_cells::ServiceEventChannel channel;
  std::shared_ptr<observe::RecentFindings> findings;
};

// The server is built on first use, shared by both benchmarks and never torn down before the
// process exits.
Server& server() {
  static Server instance;
  return instance;
}

void BM_RecentRoundTrip(benchmark::State& state) {
  auto& s = server();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = s.exchange("{\"op\":\"recent\"}\n");
    const auto took = std::chrono::steady_clock::now() - start;
    // With 256 findings, a reply under 1,000 bytes means "recent" did not return the list.
    if (reply.size() < 1000) state.SkipWithError("short reply");
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    benchmark::DoNotOptimize(reply);
  }
  std::sort(micros.begin(), micros.end());
  // With 2,000 sorted samples, the median is index 1000 and the p99 is index 2000*99/100 = 1980.
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_RecentRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_MixedRequestsKeepFilesAndMemoryFlat(benchmark::State& state) {
  auto& s = server();
  // The id of the newest finding makes one feedback request refer to an existing entry; the "nope"
  // request below refers to none.
  const std::string id = s.findings->data.entries.back().id;
  // The twelve requests mix valid operations with malformed JSON, a non-object, an invalid byte,
  // an unknown op, a wrong-typed field and a 5,000-byte line with no newline.
  const std::vector<std::string> requests = {
      "{\"op\":\"recent\"}\n",
      "{\"granted\":true,\"op\":\"consent\",\"policy_version\":\"2.1\"}\n",
      "{\"granted\":false,\"op\":\"consent\",\"policy_version\":\"2.1\",\"scope\":\"network_probe\"}\n",
      "not json\n",
      "{\"op\":\"re\xff\"}\n",
      "[]\n",
      "{\"op\":\"Load\"}\n",
      "{\"op\":\"consent_status\"}\n",
      "{\"granted\":\"yes\",\"op\":\"consent\",\"policy_version\":\"2.1\"}\n",
      "{\"id\":\"" + id + "\",\"op\":\"feedback\",\"verdict\":\"helpful\"}\n",
      "{\"id\":\"nope\",\"op\":\"feedback\",\"verdict\":\"helpful\"}\n",
      std::string(5000, 'x'),
  };
  auto run = [&](int count) {
    for (int i = 0; i < count; ++i) {
      // When i is 499, 999, 1499 and so on, a client connects and closes without sending. So
      // `run(10000)` makes 20 such connections and 9,980 real requests.
      if (i % 500 == 499) {
        test::LocalClient gone(s.socket_path());  // connects and closes at once
        continue;
      }
      benchmark::DoNotOptimize(s.exchange(requests[static_cast<std::size_t>(i) % requests.size()]));
      // The channel is drained after requests 0, 64, 128 and so on, and once more after the loop.
      if (i % 64 == 0) s.drain();
    }
    s.drain();
  };
  for (auto _ : state) {
    // The first 1,000 requests run before the baseline is read, so the growth figures cover only
    // the next 10,000.
    run(1000);  // warm-up: the allocator and the feedback file settle
    const auto files_before = test::open_file_count();
    const auto rss_before = test::resident_kib();
    run(10000);
    const auto files_after = test::open_file_count();
    const auto rss_after = test::resident_kib();
    // The difference is taken in doubles, so a shrink shows as a negative number rather than an
    // unsigned wrap.
    state.counters["open_files_growth"] = static_cast<double>(files_after) - static_cast<double>(files_before);
    state.counters["rss_growth_kib"] = static_cast<double>(rss_after) - static_cast<double>(rss_before);
    state.counters["rss_kib"] = static_cast<double>(rss_after);
  }
}
BENCHMARK(BM_MixedRequestsKeepFilesAndMemoryFlat)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
