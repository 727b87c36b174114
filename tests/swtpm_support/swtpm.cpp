#include "swtpm_support/swtpm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace kvx::test {
namespace {

// A socket bound to the loopback port, or -1. A reusable one (as swtpm makes it) is not blocked
// by closed connections in TIME_WAIT; one that is not reusable keeps every other socket off it.
int bound_socket(int port, bool reusable) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  if (reusable) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port pair P, P+1 below the ephemeral range, where the TIME_WAIT leftovers of the many short
// client connections to earlier TPMs cannot block it. Held, it stays bound by sockets of this
// process that nobody else can bind beside; else it is only free at this moment.
int free_port_pair(bool held) {
  static std::mt19937 generator(std::random_device{}());
  std::uniform_int_distribution<int> pick(10000 / 2, 32000 / 2);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(generator) * 2;
    const int first = bound_socket(port, !held);
    const int second = first < 0 ? -1 : bound_socket(port + 1, !held);
    if (!held || second < 0) {
      if (first >= 0) ::close(first);
      if (second >= 0) ::close(second);
    }
    if (second >= 0) return port;
  }
  throw std::runtime_error("no free port pair");
}

// Whether the process holds a socket listening on the loopback port. A port that merely accepts
// may be another test's TPM, started while this one failed to bind it.
bool listens_on(int pid, int port) {
  std::set<std::string> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  char local[64];
  char state[8];
  char inode[32];
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), "%*s %63s %*s %7s %*s %*s %*s %*s %*s %31s", local, state, inode) == 3 &&
        std::string_view(wanted) == local && std::string_view(state) == "0A") {
      sockets.insert(std::string("socket:[") + inode + "]");
    }
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    if (sockets.contains(std::filesystem::read_symlink(entry.path(), unreadable).string())) return true;
  }
  return false;
}

}  // namespace

Swtpm::Swtpm() {
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_port_pair(false);
    const std::string server = "type=tcp,port=" + std::to_string(port_) + ",bindaddr=127.0.0.1";
    const std::string control = "type=tcp,port=" + std::to_string(port_ + 1) + ",bindaddr=127.0.0.1";
    const std::string state = "dir=" + state_.path().string();
    std::vector<std::string> args = {"swtpm", "socket", "--tpm2", "--server", server, "--ctrl", control,
                                     "--tpmstate", state, "--flags", "not-need-init,startup-clear"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pid = -1;
    if (posix_spawnp(&pid, "swtpm", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start swtpm");
    }
    // The control port opens after the server port; both must be this TPM's before a test connects.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) break;  // it died, most likely a port taken meanwhile
      if (listens_on(pid, port_ + 1) && listens_on(pid, port_)) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ready) {
      pid_ = pid;
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error("swtpm did not start");
}

Swtpm::~Swtpm() {
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

void Swtpm::freeze() const { ::kill(pid_, SIGSTOP); }

std::string Swtpm::connection() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

std::string unreachable_tpm_connection() {
  // Bound but not listening for the rest of the test process: connections are refused, and no
  // TPM started later can take the ports.
  return "swtpm:host=127.0.0.1,port=" + std::to_string(free_port_pair(true));
}

}  // namespace kvx::test
