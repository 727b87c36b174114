// The running service's storage scan when the service is told to stop.
#include <sys/fanotify.h>
#include <sys/inotify.h>

#include <chrono>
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

// Waits for the service's next tick to begin after now: each tick opens observe.jsonl once to see
// that it can, and once more to append its line (an open followed by a write). An open closed
// without a write is the first of a tick.
bool tick_begins(const fs::path& log, std::chrono::milliseconds limit) {
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, log.c_str(), IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE) < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool opened = false;
  bool written = false;
  bool began = false;
  while (!began) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n && !began;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_OPEN) != 0) {
        opened = true;
        written = false;
      }
      if ((event->mask & IN_MODIFY) != 0) written = true;
      if ((event->mask & IN_CLOSE_WRITE) != 0) began = opened && !written;
    }
  }
  close(fd);
  return began;
}

class StorageScanStopTest : public ServiceTest {};

// A scan is held in the open of its first file while the service's next tick has a finding to
// record (a crash) and so waits for the findings lock that the scan holds. Told to stop, the
// service ends within 2 s: the scan, let go, sees the stop before its first block and gives up,
// and the client has no answer or an error, never a report of what was seen so far. Every later
// open stays held for good, so a scan that went on would never end, nor the service.
TEST_F(StorageScanStopTest, SigtermEndsTheServiceWithinTwoSecondsDuringAScan) {
  ASSERT_EQ(mount("tmpfs", "/home", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  write_file("/home/u/one", std::string(1'048'576, 'p'));
  write_file("/home/u/two", std::string(1'048'576, 'p'));
  // Kernel records are read from /dev/kmsg, where they are as soon as the kernel writes them.
  if (fs::exists("/run/systemd/journal")) {
    ASSERT_EQ(mount("tmpfs", "/run/systemd/journal", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  }
  HeldOpens opens("/home");
  auto agent = start_service(*this, {"KVX_SAMPLE_MS=100"});
  ASSERT_TRUE(eventually([&] {
    const auto reply = ask_service(R"({"op":"consent_status"})");
    return reply.is_object() && reply["ok"] == true;
  }));

  nlohmann::json reply;
  std::thread client([&] { reply = ask_service(R"({"op":"storage_scan"})"); });
  const auto first = opens.next(15s);
  ASSERT_TRUE(first.has_value()) << "the scan opened no file";
  EXPECT_EQ(first->first, agent->pid());

  const auto crashed = run_program({"/usr/bin/python3", "-c", "import ctypes; ctypes.string_at(0)"});
  ASSERT_EQ(crashed.exit_code, 128 + SIGSEGV) << crashed.err;
  ASSERT_TRUE(tick_begins(root / "logs" / "observe.jsonl", 15s));

  const auto asked = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  opens.let_go(first->second);
  const auto exit_code = agent->wait_for_exit(2s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::fprintf(stderr, "SIGTERM to exit: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(exit_code, 0) << "still running 2 s after SIGTERM";
  if (!exit_code) agent.reset();  // ended here, and so the client's connection
  client.join();
  EXPECT_TRUE(reply.is_discarded() || (reply.is_object() && reply["ok"] == false)) << reply.dump();

  // The tick that waited recorded its finding before the service ended.
  bool crash_recorded = false;
  for (const auto& line : json_lines(root / "logs" / "observe.jsonl")) {
    for (const auto& finding : line["findings"]) crash_recorded = crash_recorded || finding["code"] == "application_crash";
  }
  EXPECT_TRUE(crash_recorded);
}

}  // namespace
}  // namespace kvx::test
