// The built service under a flood of consent withdrawals from an unprivileged local user: its
// memory, how soon a root grant sent after the flood is stored, and how soon it honours SIGTERM
// while the flood goes on. Runs as root in a private mount namespace (tmpfs over the fixed paths).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/local_client.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

using namespace kvx;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The service listens on this fixed path; because `private_mounts` puts an empty tmpfs over
// /run/kestovane, only the service started by this benchmark can create the socket here.
constexpr const char* kSocket = "/run/kestovane/Kestovane.sock";
// The flood children switch their real, effective and saved uid and gid to this value before
// sending anything, so every withdrawal reaches the service from an unprivileged peer.
constexpr uid_t kNobody = 65534;
// This is how many flood children each `start_flood` call forks, so four connections compete with
// the service at once.
constexpr int kFloodProcesses = 4;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The mount namespace is unshared first, then "/" is made recursively private so the tmpfs mounts
// below stay out of the host's namespace. Each fixed folder, including the test's ProgramData,
// then gets a fresh tmpfs, so no earlier state survives. The function returns false at the first
// failure and leaves any earlier mounts in place.
bool private_mounts(const fs::path& program_data) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const fs::path& fixed : {fs::path("/run/kestovane"), fs::path("/var/lib/kestovane-platform"), program_data}) {
    fs::create_directories(fixed);
    if (::mount("tmpfs", fixed.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
  }
  return true;
}

// The service manager's end of the notify protocol: only READY matters here.
class Notify {
 public:
  // This binds a datagram socket at the given path; the agent is handed that path as
  // NOTIFY_SOCKET. The 10-second receive timeout bounds how long `ready` can block.
  explicit Notify(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most sizeof sun_path - 1 bytes keeps the zero-initialised final byte as the
    // terminator, even for a long path.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Notify() { ::close(fd_); }
  // This reads exactly one datagram. It returns true only when that datagram begins with
  // "READY=1\n". A timeout, an error or any other first message returns false.
  bool ready() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n >= 8 && std::memcmp(buffer, "READY=1\n", 8) == 0;
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Each call opens a new connection, sends one line and reads one reply line. It returns an empty
// string when connecting or sending fails.
std::string exchange(std::string_view request) {
  test::LocalClient client(kSocket);
  if (!client.connected() || !client.send(request)) return {};
  return client.read_line();
}

// Unprivileged processes sending withdrawals as fast as the service answers, until killed.
std::vector<pid_t> start_flood() {
  std::vector<pid_t> pids;
  for (int i = 0; i < kFloodProcesses; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The group ids are dropped before the user ids, because once the uid is unprivileged the
      // process can no longer change its gid. If either call fails, the child exits with status 2
      // and never floods.
      if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
      // Replies are ignored and the loop has no exit; only the SIGKILL from `stop_flood` ends the
      // child.
      for (;;) (void)exchange("{\"granted\":false,\"op\":\"consent\",\"policy_version\":\"flood\"}\n");
    }
    pids.push_back(pid);
  }
  return pids;
}

// Every child is killed before any is reaped, so they all die together rather than one after
// another. The `waitpid` calls then collect them so no zombies are left.
void stop_flood(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

// This returns true only when the record parses as a JSON object whose "granted" is true and whose
// "policy_version" is "root". Unparsable text, for example a half-written file, yields a discarded
// value that is not an object, so it returns false. Any exception from reading the file is also
// caught and turned into false.
bool grant_stored(const fs::path& record) {
  try {
    const auto text = test::read_file(record);
    const auto value = nlohmann::json::parse(text, nullptr, false);
    return value.is_object() && value.value("granted", false) && value.value("policy_version", "") == "root";
  } catch (...) {
    return false;
  }
}

// This needs root for `unshare`, `mount` and the `setresuid` calls in the flood children, so it
// skips otherwise.
void BM_ConsentFlood(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("runs as root");
    return;
  }
  test::TempDir tmp;
  const fs::path program_data = tmp / "ProgramData";
  // The namespace is set up once in this process, before the loop; the agent child inherits it, so
  // it sees the tmpfs folders.
  if (!private_mounts(program_data)) {
    state.SkipWithError("private mount namespace");
    return;
  }
  for (auto _ : state) {
    Notify notify(tmp / "notify.sock");
    test::Child agent({KVX_AGENT_PATH, "service"},
                      {"NOTIFY_SOCKET=" + notify.path(), "ProgramData=" + program_data.string(), "PATH=/usr/bin:/bin"});
    // No READY within the 10-second receive timeout ends the benchmark with an error.
    if (!notify.ready()) {
      state.SkipWithError("no READY");
      return;
    }
    // Settle: the first withdrawal creates the files and folders the flood keeps replacing.
    (void)exchange("{\"granted\":false,\"op\":\"consent\",\"policy_version\":\"first\"}\n");
    // The baseline memory figure is taken only after the settle request has had half a second to
    // finish.
    std::this_thread::sleep_for(500ms);
    const std::size_t rss_before = test::resident_kib_of(agent.pid());

    // 10 s of flood, then a root grant.
    std::size_t rss_peak = rss_before;
    auto flood = start_flood();
    const auto flood_start = Clock::now();
    // Memory is sampled about every 100 ms, so roughly 100 samples feed `rss_peak` over the 10
    // seconds.
    while (Clock::now() - flood_start < 10s) {
      std::this_thread::sleep_for(100ms);
      rss_peak = std::max(rss_peak, test::resident_kib_of(agent.pid()));
    }
    // The flood is stopped before the grant is sent. The grant therefore goes out from this root
    // process alone, and its round trip covers whatever the service still has queued.
    stop_flood(flood);
    const auto grant_sent = Clock::now();
    const std::string reply = exchange("{\"granted\":true,\"op\":\"consent\",\"policy_version\":\"root\"}\n");
    const auto replied = Clock::now();
    double grant_seconds = -1;
    const fs::path record = program_data / "Kestovane" / "consent.json";
    // The record is polled every millisecond for up to 30 s after the reply. If it never shows the
    // root grant, `grant_seconds` stays at -1.
    while (Clock::now() - replied < 30s) {
      if (grant_stored(record)) {
        grant_seconds = seconds_since(replied);
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    rss_peak = std::max(rss_peak, test::resident_kib_of(agent.pid()));

    // 5 s of flood, then SIGTERM while it goes on.
    flood = start_flood();
    std::this_thread::sleep_for(5s);
    rss_peak = std::max(rss_peak, test::resident_kib_of(agent.pid()));
    const auto term_sent = Clock::now();
    agent.signal(SIGTERM);
    // This waits up to 60 s. An empty result makes both `sigterm_to_exit_s` and `exit_code` read
    // -1.
    const auto exit_code = agent.wait_for_exit(60s);
    const double stop_seconds = exit_code ? seconds_since(term_sent) : -1;
    stop_flood(flood);

    // The reply is checked only after all measurements, so the counters below are still recorded
    // when the grant was not answered ok.
    if (reply.find("\"ok\":true") == std::string::npos) state.SkipWithError("grant not answered ok");
    // `rss_peak` starts at `rss_before` and only ever grows through `std::max`, so this unsigned
    // subtraction cannot wrap.
    state.counters["rss_rise_kib"] = static_cast<double>(rss_peak - rss_before);
    state.counters["grant_stored_after_reply_s"] = grant_seconds;
    state.counters["grant_round_trip_s"] = std::chrono::duration<double>(replied - grant_sent).count();
    state.counters["sigterm_to_exit_s"] = stop_seconds;
    state.counters["exit_code"] = exit_code.value_or(-1);
  }
}
// One iteration runs for more than 15 s and starts its own service, so exactly one is run.
BENCHMARK(BM_ConsentFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
