#include "swtpm_support/swtpm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace kvx::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listening socket as swtpm makes it: closed connections in TIME_WAIT do not block the port.
int reusable_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd;
}

bool bindable(int port) {
  const int fd = reusable_socket();
  sockaddr_in address = loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A free port pair P, P+1 below the ephemeral range, where the TIME_WAIT leftovers of the many
// short client connections to earlier TPMs cannot block it.
int free_port_pair() {
  static std::mt19937 generator(std::random_device{}());
  std::uniform_int_distribution<int> pick(10000 / 2, 32000 / 2);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(generator) * 2;
    if (bindable(port) && bindable(port + 1)) return port;
  }
  throw std::runtime_error("no free port pair");
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Swtpm::Swtpm() {
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_port_pair();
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
    // The control port opens after the server port; both must answer before a test connects.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // it died, most likely a port taken meanwhile
      if (accepts(port_ + 1)) {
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
  return "swtpm:host=127.0.0.1,port=" + std::to_string(free_port_pair());
}

}  // namespace kvx::test
