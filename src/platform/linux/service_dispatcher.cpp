/*
 * Runs the service under systemd's notify protocol. start_service_dispatcher reads and clears
 * NOTIFY_SOCKET, ignores signals the service has no use for, blocks the control signals in the
 * calling thread, and hands a NotifyControl to service_main. Registering a handler starts a
 * detached thread that collects the blocked signals with sigwait and turns each one into a control
 * code for the handler. Status reports are single datagrams sent to the notify socket. The signals
 * must be blocked before other threads are created, because new threads inherit the mask;
 * otherwise a signal could take its default action in another thread.
 */
#include "platform/linux/service_dispatcher.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/os_error.h"
#include "platform/linux/fd.h"

namespace kvx::platform::os {
namespace {

// Controls beyond the standard ones, as the service manager would pass a user-defined code.
constexpr std::uint32_t kUnimplementedControlBase = 128;

// All four signals are blocked and then taken by sigwait rather than delivered to a handler.
sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, s);
  return set;
}

// Signals whose default action would end or stop the service although it has no use for them;
// ignored (for the whole process, whatever thread they reach). Fault signals keep their action.
void ignore_unused_signals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int s : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGXCPU, SIGXFSZ, SIGSTKFLT, SIGPWR, SIGTSTP,
                SIGTTIN, SIGTTOU}) {
    ::sigaction(s, &ignore, nullptr);
  }
  // Every real-time signal from SIGRTMIN to SIGRTMAX inclusive is ignored as well.
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) ::sigaction(s, &ignore, nullptr);
}

class NotifyControl final : public ServiceControl {
 public:
  explicit NotifyControl(std::string socket_path) : socket_path_(std::move(socket_path)) {}

  Status register_handler(std::string_view, ControlHandler handler) override {
    std::lock_guard lock(mutex_);
    // A second registration fails, so at most one control thread ever runs.
    if (handler_) return fail("handler already registered");
    handler_ = std::move(handler);
    // The control thread lives as long as the process, like the handler it calls.
    std::thread([this] { control_loop(); }).detach();
    return {};
  }

  Status report_status(ServiceState state) override {
    // Running reports readiness together with this process's pid; every other state reports
    // stopping.
    const std::string message = state == ServiceState::running
                                    ? "READY=1\nSTATUS=running\nMAINPID=" + std::to_string(::getpid())
                                    : std::string("STOPPING=1");
    return notify(message);
  }

  Status report_status_text(std::string_view text) override { return notify(status_message(text)); }

 private:
  void control_loop() {
    const sigset_t set = control_signals();
    for (;;) {
      int signal_number = 0;
      if (sigwait(&set, &signal_number) != 0) continue;
      // SIGTERM and SIGINT become kControlStop; SIGHUP and SIGQUIT become 128 plus the signal
      // number, so SIGHUP (1) gives 129.
      const std::uint32_t control = (signal_number == SIGTERM || signal_number == SIGINT)
                                        ? kControlStop
                                        : kUnimplementedControlBase + static_cast<std::uint32_t>(signal_number);
      // The handler is copied under the lock and called after the lock is released, so the lock is
      // never held while the handler runs.
      ControlHandler handler;
      {
        std::lock_guard lock(mutex_);
        handler = handler_;
      }
      handler(control);
    }
  }

  Status notify(const std::string& message) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path_.empty() || socket_path_.size() >= sizeof address.sun_path) return fail(os_error_text(EINVAL));
    std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());
    // A leading '@' names an abstract socket, whose address starts with a NUL byte instead.
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract socket
    // The length counts the path bytes with no terminating NUL, since an abstract address is
    // exactly those bytes.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path_.size());
    const Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(os_error_text(errno));
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
    if (::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                 length) < 0) {
      return fail(os_error_text(errno));
    }
    return {};
  }

  std::string socket_path_;
  std::mutex mutex_;
  ControlHandler handler_;
};

}  // namespace

std::string status_message(std::string_view text) {
  std::string message = "STATUS=";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes and DEL become spaces, so the text cannot break the message's
    // newline-separated fields; "a\nb" becomes "a b".
    message.push_back(byte < 0x20 || byte == 0x7f ? ' ' : c);
  }
  return message;
}

Status start_service_dispatcher(std::string_view, const ServiceMain& service_main) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr) return fail("IO error in winapi call");
  std::string socket_path = socket;
  ::unsetenv("NOTIFY_SOCKET");  // child processes must not inherit it
  ignore_unused_signals();
  const sigset_t set = control_signals();
  // Blocked before service_main runs, so threads it creates later inherit the mask and these
  // signals wait for sigwait.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return fail(os_error_text(rc));
  // Never freed: the control thread may use it until the process ends.
  auto* control = new NotifyControl(std::move(socket_path));
  service_main(*control);
  return {};
}

// Flushes the stdio buffers by hand because _exit skips atexit handlers, static destructors and
// any stdio flushing.
void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of ending the
// process.
void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kvx::platform::os
