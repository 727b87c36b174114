// The running service's storage scan when the service is told to stop.
#include <sys/fanotify.h>
#include <sys/inotify.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "service_fixture.h"

namespace kvx::test {
namespace {

// A permission event of fanotify: the opener waits until it is answered, or until the group is
// closed.
class HeldOpens {
 public:
  // Every open of a file on the mount at `path`; folders are not held.
  explicit HeldOpens(const fs::path& path) : fd_(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    EXPECT_EQ(fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD, path.c_str()), 0)
        << std::strerror(errno);
  }
  ~HeldOpens() { close(fd_); }  // lets every open still held go on

  // The next open within the time, held until let go: the opener's process id and the event's
  // descriptor, or nothing.
  std::optional<std::pair<int, int>> next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    fanotify_event_metadata event{};
    if (read(fd_, &event, sizeof event) != static_cast<ssize_t>(sizeof event) || event.fd < 0) return std::nullopt;
    return std::pair{static_cast<int>(event.pid), event.fd};
  }

  void let_go(int event_fd) {
    const fanotify_response response{event_fd, FAN_ALLOW};
    EXPECT_EQ(write(fd_, &response, sizeof response), static_cast<ssize_t>(sizeof response));
    close(event_fd);
  }

 private:
  int fd_;
};

// The service's ticks, seen by their opens of observe.jsonl: each tick opens it once to see that it
// can, and once more to append its line (an open followed by a write). An open closed without a
// write is the beginning of a tick.
class TickWatch {
 public:
  explicit TickWatch(const fs::path& log) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(inotify_add_watch(fd_, log.c_str(), IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE), 0) << std::strerror(errno);
  }
  ~TickWatch() { close(fd_); }

  // Takes in what happened so far, waiting up to the time for something when nothing has.
  void take(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_OPEN) != 0) written_ = false;
        if ((event->mask & IN_MODIFY) != 0) written_ = true;
        if ((event->mask & IN_CLOSE_WRITE) != 0) {
          if (!written_) ++begun_;
          under_way_ = !written_;
        }
      }
    }
  }

  // Whether a tick began after the first `seen` within the time.
  bool begins_after(int seen, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (begun_ <= seen && std::chrono::steady_clock::now() < deadline) {
      take(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    }
    return begun_ > seen;
  }

  int begun() const { return begun_; }
  bool under_way() const { return under_way_; }

 private:
  int fd_;
  bool written_ = false;
  int begun_ = 0;
  bool under_way_ = false;
};

// Whether the kernel logged the process's segmentation fault (the log may drop some when many come
// at once).
bool segfault_logged(int pid) {
  const int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string mark = "[" + std::to_string(pid) + "]: segfault at ";
  bool found = false;
  char record[8192];
  for (ssize_t n; !found && ((n = read(fd, record, sizeof record)) > 0 || (n < 0 && errno == EPIPE));) {
    found = n > 0 && std::string_view(record, static_cast<std::size_t>(n)).find(mark) != std::string_view::npos;
  }
  close(fd);
  return found;
}

// Whether a signal sent to the whole process is still pending, not yet taken by the thread that
// waits for it.
bool signal_pending(int pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("ShdPnd:")) continue;
    const auto pending = std::stoull(line.substr(line.find_first_not_of(" \t", 7)), nullptr, 16);
    return (pending >> (signal_number - 1) & 1) != 0;
  }
  return false;
}

class StorageScanStopTest : public ServiceTest {};

// A scan is held in the open of its first file while the service's tick has a finding to record (a
// crash) and so waits for the findings lock that the scan holds. Told to stop, the service ends
// within 2 s: the scan, let go, sees the stop before its first block and gives up, and the client
// has no answer or an error, never a report of what was seen so far. Every later open stays held
// for good, so a scan that went on would never end, nor the service.
TEST_F(StorageScanStopTest, SigtermEndsTheServiceWithinTwoSecondsDuringAScan) {
  ASSERT_EQ(mount("tmpfs", "/home", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  write_file("/home/u/one", std::string(1'048'576, 'p'));
  write_file("/home/u/two", std::string(1'048'576, 'p'));
  // Kernel records are read from /dev/kmsg, where they are as soon as the kernel writes them.
  if (fs::exists("/run/systemd/journal")) {
    ASSERT_EQ(mount("tmpfs", "/run/systemd/journal", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  }
  HeldOpens opens("/home");
  nlohmann::json reply;
  std::jthread client;  // ends after the service, which ends its connection
  auto agent = start_service(*this, {"KVX_SAMPLE_MS=100"});
  ASSERT_TRUE(eventually([&] {
    const auto status = ask_service(R"({"op":"consent_status"})");
    return status.is_object() && status["ok"] == true;
  }));
  TickWatch ticks(root / "logs" / "observe.jsonl");

  client = std::jthread([&] { reply = ask_service(R"({"op":"storage_scan"})"); });
  const auto first = opens.next(15s);
  ASSERT_TRUE(first.has_value()) << "the scan opened no file";
  EXPECT_EQ(first->first, agent->pid());

  Child crasher({"/usr/bin/python3", "-c", "import ctypes; ctypes.string_at(0)"}, {});
  ASSERT_EQ(crasher.wait_for_exit(15s), 128 + SIGSEGV);
  const bool logged = segfault_logged(crasher.pid());
  // A tick that begins from now on reads the crash, and then waits for the lock. One under way
  // since before may be waiting already, with a finding of its own.
  ticks.take(0ms);
  const int begun = ticks.begun();
  const bool waits_with_the_crash = !ticks.under_way();
  if (waits_with_the_crash) {
    ASSERT_TRUE(ticks.begins_after(begun, 15s));
  }

  // Let go once the service has taken the signal, whose handler sets the stop at once: a scan let
  // go before might finish its first file and open the next before the stop is set.
  const auto asked = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  EXPECT_TRUE(eventually([&] { return !signal_pending(agent->pid(), SIGTERM); }));
  opens.let_go(first->second);
  const auto exit_code = agent->wait_for_exit(2s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::fprintf(stderr, "SIGTERM to exit: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(exit_code, 0) << "still running 2 s after SIGTERM";
  agent.reset();  // ended, or killed now, and with it the client's connection
  client.join();
  EXPECT_TRUE(reply.is_discarded() || (reply.is_object() && reply["ok"] == false)) << reply.dump();

  // The tick that waited recorded the crash before the service ended.
  if (!waits_with_the_crash || !logged) return;
  bool crash_recorded = false;
  for (const auto& line : json_lines(root / "logs" / "observe.jsonl")) {
    for (const auto& finding : line["findings"]) crash_recorded = crash_recorded || finding["code"] == "application_crash";
  }
  EXPECT_TRUE(crash_recorded);
}

}  // namespace
}  // namespace kvx::test
