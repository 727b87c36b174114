#pragma once
// The built service under a notify socket owned by the test, in a private mount namespace with
// fresh fixed system folders and a tmpfs over its ProgramData. Nothing is created outside the
// namespace and the test's temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "support/code_signing.h"
#include "support/local_client.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kvx::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays the service manager's end of the notify protocol.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() { close(fd_); }

  // The next datagram within the time, or nothing.
  std::optional<std::string> receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Fills the queue with datagrams of our own, so the service's next report blocks until we read.
  int fill_queue() {
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    int sent = 0;
    while (sendto(sender, "filler", 6, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) == 6) ++sent;
    close(sender);
    return sent;
  }

  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
  int fd_ = -1;
};

// The whole lines only: the service may be halfway through writing the last one.
inline std::vector<nlohmann::json> json_lines(const fs::path& file) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  }
  return lines;
}

// What the journal reads on standard error for lines of errors.log: each at error priority, "<3>".
inline std::string at_error_priority(const std::string& lines) {
  std::string out;
  for (std::size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
    out.append("<3>").append(lines, start, end + 1 - start);
  }
  return out;
}

template <class F>
inline bool eventually(F condition, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Writes the file until the file system that holds it is full.
inline void fill_up(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(4096, 'x');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
  }
}

struct NodeInfo {
  unsigned mode;
  uid_t uid;
  gid_t gid;
};

inline NodeInfo node_info(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

// Makes parent/name a fresh empty folder in this mount namespace alone, whether or not it exists
// in the real file system: a tmpfs built in `staging` takes the parent's place, holding the folder
// and a bind mount of each of the parent's other entries. Returns what failed, or "".
inline std::string fresh_folder_in_namespace(const fs::path& parent, const std::string& name, const fs::path& staging) {
  const auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
  struct stat st {};
  if (stat(parent.c_str(), &st) != 0) return failed("stat " + parent.string());
  std::error_code ec;
  fs::create_directory(staging, ec);
  if (ec) return "create " + staging.string() + ": " + ec.message();
  char options[16];
  std::snprintf(options, sizeof options, "mode=%04o", st.st_mode & 07777);
  if (mount("tmpfs", staging.c_str(), "tmpfs", 0, options) != 0) return failed("mount tmpfs on " + staging.string());
  std::string error;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const fs::path target = staging / entry.path().filename();
    if (entry.path().filename() == name) continue;
    std::error_code entry_ec;
    const auto status = entry.symlink_status(entry_ec);
    if (entry_ec) continue;  // gone since the listing
    if (fs::is_symlink(status)) {
      const auto link = fs::read_symlink(entry.path(), entry_ec);
      if (!entry_ec) fs::create_symlink(link, target, entry_ec);
      if (entry_ec) error = "copy link " + entry.path().string() + ": " + entry_ec.message();
    } else {
      bool made = false;
      if (fs::is_directory(status)) {
        made = mkdir(target.c_str(), 0700) == 0;
      } else if (const int fd = open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600); fd >= 0) {
        made = close(fd) == 0;
      }
      if (!made) {
        error = failed("create " + target.string());
      } else if (mount(entry.path().c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 && errno != ENOENT) {
        error = failed("bind " + entry.path().string());
      }
    }
    if (!error.empty()) break;
  }
  if (error.empty() && ec) error = "list " + parent.string() + ": " + ec.message();
  const fs::path folder = staging / name;
  if (error.empty() && (mkdir(folder.c_str(), 0755) != 0 || chmod(folder.c_str(), 0755) != 0)) error = failed("create " + folder.string());
  if (error.empty() && mount(staging.c_str(), parent.c_str(), nullptr, MS_MOVE, nullptr) != 0) error = failed("move onto " + parent.string());
  // Detached on failure, so that removing the temporary folder cannot reach the real entries.
  if (!error.empty()) umount2(staging.c_str(), MNT_DETACH);
  return error;
}

class ServiceTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "end-to-end service tests run as root";
    // Entered again at the end, so that no test's mounts reach the next test of the process.
    outer_namespace_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    outer_folder_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(outer_namespace_ >= 0 && outer_folder_ >= 0) << std::strerror(errno);
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(fresh_folder_in_namespace("/run", "kestovane", tmp / "run"), "");
    ASSERT_EQ(fresh_folder_in_namespace("/var/lib", "kestovane-platform", tmp / "var-lib"), "");
    fs::create_directories(program_data);
    ASSERT_EQ(mount("tmpfs", program_data.c_str(), "tmpfs", 0, "mode=0755"), 0);
  }

  void TearDown() override {
    if (outer_namespace_ >= 0) {
      EXPECT_EQ(setns(outer_namespace_, CLONE_NEWNS), 0) << std::strerror(errno);
    }
    if (outer_folder_ >= 0) {
      EXPECT_EQ(fchdir(outer_folder_), 0) << std::strerror(errno);
    }
    for (const int fd : {outer_namespace_, outer_folder_}) {
      if (fd >= 0) close(fd);
    }
  }

  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    extra.push_back("NOTIFY_SOCKET=" + notify.path());
    extra.push_back("ProgramData=" + program_data.string());
    extra.push_back("PATH=/usr/bin:/bin");
    return extra;
  }

  TempDir tmp;
  fs::path program_data = tmp / "ProgramData";
  fs::path root = program_data / "Kestovane";
  NotifySocket notify{tmp / "notify.sock"};

 private:
  int outer_namespace_ = -1;
  int outer_folder_ = -1;
};

// The test agent (built with the test code-signing root and organization) and the consent helper
// in a program folder of their own, signed so that the shipped-files check passes. Returns the
// agent's path.
inline fs::path signed_program_folder(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(KVX_AGENT_TEST_PATH, folder / "kvx-agent");
  fs::copy_file(KVX_HELPER_PATH, folder / "kvx-consent-helper");
  sign_files("signer", {folder / "kvx-agent", folder / "kvx-consent-helper"});
  return folder / "kvx-agent";
}

// The running service's reply to one request on its socket, or a discarded value while the socket
// is not there yet.
inline nlohmann::json ask_service(const std::string& request) {
  LocalClient client("/run/kestovane/Kestovane.sock");
  if (!client.connected() || !client.send(request + "\n")) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(client.read_line(), nullptr, false);
}

// A consent scope's registry floor as the platform layer stores it: eight bytes, little-endian.
inline std::uint64_t floor_of(const char* scope) {
  const auto bytes = read_file(fs::path("/var/lib/kestovane-platform/registry/HKLM/SOFTWARE/Kestovane/Consent") /
                               (std::string(scope) + ".qword"));
  std::uint64_t value = 0;
  if (bytes.size() != 8) return value;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Starts the program's service with the environment given whole, and waits until it serves: its
// READY report, then an answer on the socket, as READY comes before the socket is bound. A second
// instance, which cannot take the socket, finds the first one answering.
inline std::unique_ptr<Child> start_serving(NotifySocket& notify, const fs::path& program,
                                            std::vector<std::string> environment) {
  auto agent = std::make_unique<Child>(std::vector<std::string>{program.string(), "service"}, std::move(environment));
  // A service started earlier may still report (its status text in safe mode).
  std::optional<std::string> ready;
  do {
    ready = notify.receive(std::chrono::seconds(10));
  } while (ready && !ready->starts_with("READY=1\n"));
  EXPECT_TRUE(ready.has_value()) << "no READY";
  // corvel_link only reads a cell: the wait changes nothing the test looks at.
  EXPECT_TRUE(eventually([] { return ask_service(R"({"op":"corvel_link"})").is_object(); })) << "no answer on the socket";
  return agent;
}

// Starts the service with the test's environment and the extra settings.
inline std::unique_ptr<Child> start_service(ServiceTest& test, std::vector<std::string> extra = {},
                                            const fs::path& program = KVX_AGENT_PATH) {
  return start_serving(test.notify, program, test.environment(std::move(extra)));
}

}  // namespace kvx::test
