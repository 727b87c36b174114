#include "swtpm_support/swtpm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// A port P the system just handed out, with P+1 free as well.
int free_port_pair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int first = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (::bind(first, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(first, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ::close(first);
      continue;
    }
    const int port = ntohs(address.sin_port);
    const int second = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in next = loopback(port + 1);
    const bool both = port < 65535 && ::bind(second, reinterpret_cast<sockaddr*>(&next), sizeof next) == 0;
    ::close(second);
    ::close(first);
    if (both) return port;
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
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string Swtpm::connection() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

std::string unreachable_tpm_connection() {
  return "swtpm:host=127.0.0.1,port=" + std::to_string(free_port_pair());
}

}  // namespace kvx::test
