/*
 * Talks to a Unix stream socket from the test. LocalClient connects once, sends whole buffers, and
 * reads until a newline or the peer's close. exchange_as runs that client in a forked child as
 * another user and passes its reply back through a pipe. The remaining functions read this
 * process's open descriptors and memory figures from /proc.
 */
#include "support/local_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kvx::test {

LocalClient::LocalClient(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = socket_path.native();
  // A path that would not fit with its terminating zero leaves the client unconnected.
  if (text.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // A failed connect closes the socket, so connected() reports false.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
}

LocalClient::~LocalClient() { close(); }

bool LocalClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and a partial send
    // loops with the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void LocalClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::string exchange_as(unsigned user, const std::filesystem::path& socket_path, std::string_view request,
                        const std::function<void()>& serve, std::chrono::seconds limit) {
  int to_parent[2];
  if (::pipe(to_parent) != 0) return "client failed: pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(to_parent[0]);
    if (limit.count() > 0) ::alarm(static_cast<unsigned>(limit.count()));  // ends a client left waiting
    if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(2);
    LocalClient client(socket_path);
    if (!client.connected() || !client.send(request)) ::_exit(3);
    if (::write(to_parent[1], "R", 1) != 1) ::_exit(4);  // queued: the parent may serve now
    const auto reply = client.read_line();
    if (::write(to_parent[1], reply.data(), reply.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(to_parent[1]);
  char ready = 0;
  // A child that failed before sending closes the pipe, so this read returns 0 and serve is never
  // called.
  const bool sent = ::read(to_parent[0], &ready, 1) == 1;
  if (sent) serve();
  std::string reply;
  char buffer[256];
  // Collects the reply until the child exits and its end of the pipe closes.
  for (ssize_t n; (n = ::read(to_parent[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(to_parent[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The exit code tells which step failed (2 user, 3 connect or send, 4 pipe); a limit that fires
  // ends the child by SIGALRM, reported by the signal's name.
  if (!sent || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "client failed: " + (WIFEXITED(status) ? std::to_string(WEXITSTATUS(status))
                                                   : std::string(::strsignal(WTERMSIG(status))));
  }
  return reply;
}

std::string LocalClient::read_to_end() { return read(false); }

std::string LocalClient::read_line() { return read(true); }

std::string LocalClient::read(bool stop_at_newline) {
  std::string data;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    // A newline arriving mid-buffer cuts away the rest of that read.
    if (const auto end = data.find('\n'); stop_at_newline && end != std::string::npos) {
      data.resize(end + 1);
      return data;
    }
  }
}

void LocalClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::size_t open_file_count() {
  std::size_t count = 0;
  // The count includes the descriptor the iterator itself holds open on /proc/self/fd.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) {
    ++count;
  }
  return count;
}

namespace {

std::size_t status_kib(const std::string& path, const char* field) {
  std::ifstream status(path);
  std::string line;
  const std::string prefix = field;
  while (std::getline(status, line)) {
    // stoul skips the spaces after the field name and stops at the unit, so "VmRSS:   1234 kB"
    // gives 1234; a missing field gives 0.
    if (line.rfind(prefix, 0) == 0) return std::stoul(line.substr(prefix.size()));
  }
  return 0;
}

}  // namespace

std::size_t resident_kib() { return status_kib("/proc/self/status", "VmRSS:"); }

std::size_t resident_kib_of(int pid) { return status_kib("/proc/" + std::to_string(pid) + "/status", "VmRSS:"); }

std::size_t peak_resident_kib() { return status_kib("/proc/self/status", "VmHWM:"); }

std::size_t peak_resident_kib_of(int pid) { return status_kib("/proc/" + std::to_string(pid) + "/status", "VmHWM:"); }

MemoryFigures memory_figures() {
  const std::string rollup = "/proc/self/smaps_rollup";
  return MemoryFigures{status_kib(rollup, "Rss:"), status_kib(rollup, "Pss:"),
                       status_kib(rollup, "Private_Clean:") + status_kib(rollup, "Private_Dirty:")};
}

void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace kvx::test
