/*
 * Starts programs for tests in two ways. run_program spawns one with pipes on all three standard
 * streams, feeds it the given input and collects both outputs until it exits. Child leaves one
 * running with standard input and output on /dev/null and standard error in an in-memory file.
 * Both build null-terminated argv and environment arrays from owned string copies, and both report
 * an exit code or 128 plus the signal number.
 */
#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kvx::test {

ProgramRun run_program(const std::vector<std::string>& argv, const std::string& stdin_text,
                       const std::vector<std::string>& extra_environment, bool empty_environment) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps every pipe end out of the program; the dup2 actions below give it fresh
  // copies on 0, 1 and 2 that do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> env_strings;
  if (!empty_environment) {
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  }
  env_strings.insert(env_strings.end(), extra_environment.begin(), extra_environment.end());
  std::vector<char*> envp, args;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while out[1] or err[1] stayed open here, read would
  // never see end of file and the loop below would not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));

  ProgramRun run;
  std::size_t written = 0;
  // With no input the program gets end of file at once instead of waiting on an open pipe.
  if (stdin_text.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  int open_outputs = 2;
  // Reading and writing in one poll loop keeps a program that fills its output pipe from blocking
  // while the test is still writing its input.
  while (open_outputs > 0) {
    if (poll(fds, in[1] >= 0 ? 3 : 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too, because a closed pipe may report only that; the read then returns 0
      // and the stream is closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_outputs;
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(in[1], stdin_text.data() + written, stdin_text.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A failed write, or all input written, closes standard input so the program sees end of
      // file; after a partial write the next round resumes at written.
      if (n <= 0 || written == stdin_text.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  // The program may close both outputs before it has taken all its input.
  if (in[1] >= 0) close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // For example, a program killed by SIGKILL (9) reports 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const std::string& cwd) {
  // A file rather than a pipe: nobody reads it while the program runs, and a full pipe would
  // block a program that writes much to standard error.
  err_fd_ = memfd_create("stderr", MFD_CLOEXEC);
  if (err_fd_ < 0) throw std::runtime_error("memfd_create");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_fd_, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> env_copy = environment, argv_copy = argv;
  std::vector<char*> envp, args;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
}

Child::~Child() {
  // A recorded exit code means wait_for_exit already reaped the process, so its pid may belong to
  // another process by now and is not signalled.
  if (!exit_code_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(err_fd_);
}

void Child::signal(int signal_number) const { kill(pid_, signal_number); }

std::optional<int> Child::wait_for_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls with WNOHANG every 10 ms until the deadline; a limit of 0 makes one check. Once the code
  // is recorded, later calls return it without waiting again.
  while (!exit_code_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    usleep(10'000);
  }
  return exit_code_;
}

std::string Child::error_output() {
  std::string text;
  char buffer[4096];
  // pread at the length read so far neither uses nor moves the shared file offset, which the
  // program's writes advance.
  for (ssize_t n; (n = pread(err_fd_, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace kvx::test
