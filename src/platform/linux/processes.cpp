#include "platform/linux/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "common/os_error.h"
#include "platform/linux/clock_ticks.h"
#include "platform/linux/fd.h"
#include "platform/linux/text_scan.h"

namespace kvx::platform::os {
namespace {

constexpr std::uint64_t kPfKthread = 0x00200000;

struct StatFields {
  std::string_view comm;
  char state = 0;
  std::uint64_t flags = 0;
  std::uint64_t utime = 0;  // clock ticks
  std::uint64_t stime = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
};

// "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
// cutime cstime priority nice num_threads itrealvalue starttime ..."; comm may hold blanks and
// parentheses, so it runs to the last ")".
bool parse_stat(std::string_view text, StatFields& out) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  out.comm = text.substr(open + 1, close - open - 1);
  std::string_view rest = text.substr(close + 1);
  const auto state = next_word(rest);
  if (state.size() != 1) return false;
  out.state = state[0];
  for (int i = 0; i < 5; ++i) {
    if (next_word(rest).empty()) return false;  // tty_nr and tpgid may be negative
  }
  if (!next_unsigned(rest, out.flags)) return false;
  for (int i = 0; i < 4; ++i) {
    if (next_word(rest).empty()) return false;
  }
  if (!next_unsigned(rest, out.utime) || !next_unsigned(rest, out.stime)) return false;
  for (int i = 0; i < 6; ++i) {
    if (next_word(rest).empty()) return false;  // priority and nice may be negative
  }
  return next_unsigned(rest, out.start_time);
}

// "size resident shared text lib data dt" in pages. Resident is anonymous plus file-backed plus
// shared memory pages and shared the last two, so their difference is the anonymous memory that
// status shows as RssAnon. A process without memory (a zombie, a kernel thread) has size 0 and
// reads as nothing, as its status has no memory lines.
bool statm_anonymous_pages(std::string_view text, std::uint64_t& pages) {
  std::uint64_t size = 0, resident = 0, shared = 0;
  if (!next_unsigned(text, size) || !next_unsigned(text, resident) || !next_unsigned(text, shared)) return false;
  if (size == 0 || shared > resident) return false;
  pages = resident - shared;
  return true;
}

// The number after "key" at the start of a line of /proc/[pid]/status (in kB for memory lines).
bool status_value(std::string_view text, std::string_view key, std::uint64_t& value) {
  auto at = text.find(key);
  while (at != std::string_view::npos && at != 0 && text[at - 1] != '\n') at = text.find(key, at + 1);
  if (at == std::string_view::npos) return false;
  std::string_view rest = text.substr(at + key.size());
  rest = rest.substr(0, rest.find('\n'));
  return next_unsigned(rest, value);
}

bool parse_pid(const char* name, std::uint32_t& pid) {
  const char* end = name + std::strlen(name);
  const auto [p, ec] = std::from_chars(name, end, pid);
  return ec == std::errc{} && p == end;
}

class ProcTable;

class ProcSnapshot final : public ProcessSnapshot {
 public:
  ProcSnapshot(ProcTable& table, DIR* dir);
  ~ProcSnapshot() override;
  bool next(ProcessSnapshotEntry& entry) override;

 private:
  ProcTable& table_;
  DIR* dir_;
};

class ProcTable final : public ProcessTable {
 public:
  explicit ProcTable(const std::filesystem::path& root)
      : root_(root.string()),
        page_size_(static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))),
        file_budget_(is_procfs(root_) ? kept_file_budget() : 0) {
    buffer_.resize(4096);
  }

  void set_swap_present(bool present) override { swap_present_ = present; }

  Result<std::unique_ptr<ProcessSnapshot>> snapshot() override {
    DIR* dir = opendir(root_.c_str());
    if (dir == nullptr) return fail(os_error_text(errno));
    return std::make_unique<ProcSnapshot>(*this, dir);
  }

  std::optional<ProcessCounters> read_process(std::uint32_t pid) override {
    StatFields stat;
    KnownProcess* walked = nullptr;
    if (walked_.valid && walked_.pid == pid) {
      // The walk read this process's stat a moment ago.
      stat.utime = walked_.utime;
      stat.stime = walked_.stime;
      walked = &met_[walked_.index];
      walked_.valid = false;
    } else {
      const auto text = read_small(pid, "/stat");
      if (!text || !parse_stat(*text, stat)) return std::nullopt;
    }
    const auto private_bytes = read_private_bytes(pid, walked);
    if (!private_bytes) return std::nullopt;
    ProcessCounters counters;
    counters.private_bytes = *private_bytes;
    counters.kernel_time = ticks_.to_100ns(stat.stime);
    counters.user_time = ticks_.to_100ns(stat.utime);
    return counters;
  }

  // While a walk runs, per-process files are opened relative to its folder.
  void begin_walk(int folder) {
    walk_fd_ = folder;
    open_files_ = 0;
    for (const auto& known : known_) open_files_ += (known.stat ? 1 : 0) + (known.memory ? 1 : 0);
  }

  // One step of a walk: the next process that is neither a zombie nor a kernel thread.
  bool next_entry(DIR* dir, ProcessSnapshotEntry& entry) {
    walked_.valid = false;
    while (const dirent* d = readdir(dir)) {
      std::uint32_t pid = 0;
      if (!parse_pid(d->d_name, pid)) continue;
      KnownProcess* known = find_known(pid);
      // A kept file names the process it was opened for: after that process has ended it reads
      // nothing, even when its pid has been given to another.
      std::optional<std::string_view> text;
      if (known != nullptr && known->stat) text = read_open(known->stat.get());
      if (!text) {
        known = nullptr;
        text = read_small(pid, "/stat", &opened_stat_);
      }
      StatFields stat;
      if (!text || !parse_stat(*text, stat)) {
        opened_stat_.close();
        continue;
      }
      // Zombies and kernel threads change their names with their work; they would look like
      // processes starting and exiting.
      if (stat.state == 'Z' || stat.state == 'X' || (stat.flags & kPfKthread) != 0) {
        opened_stat_.close();
        continue;
      }
      entry.pid = pid;
      entry.name = met(pid, stat, known).name;
      walked_ = {pid, stat.utime, stat.stime, met_.size() - 1, true};
      return true;
    }
    return false;
  }

  // After a walk the processes it met are the known ones; those it did not meet are forgotten and
  // their files closed.
  void end_walk() {
    walk_fd_ = -1;
    if (!std::ranges::is_sorted(met_, {}, &KnownProcess::pid)) std::ranges::sort(met_, {}, &KnownProcess::pid);
    known_.swap(met_);
    met_.clear();
  }

 private:
  // A process as a walk last found it; pid and start time tell the same process. Its stat and
  // memory files stay open between walks while the budget allows, as reading an open /proc file
  // again costs half of opening it anew.
  struct KnownProcess {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;
    std::string comm;
    std::string name;  // valid UTF-8
    Fd stat;
    Fd memory;  // statm without swap, status with it
    bool memory_is_statm = false;
  };

  // Only a file of /proc itself speaks for a live process when read again; a copy of the tree on
  // disk would read stale.
  static bool is_procfs(const std::string& root) {
    struct statfs fs{};
    return ::statfs(root.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  }

  // Room for the kept files: the soft limit raised to the hard one, less what the rest of the
  // service may open.
  static std::size_t kept_file_budget() {
    constexpr rlim_t kReserve = 512;
    constexpr rlim_t kMostKept = 65536;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      raised.rlim_cur = std::min(limit.rlim_max, kMostKept + kReserve);
      if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur > kReserve ? static_cast<std::size_t>(std::min(limit.rlim_cur - kReserve, kMostKept)) : 0;
  }

  KnownProcess* find_known(std::uint32_t pid) {
    const auto it = std::ranges::lower_bound(known_, pid, {}, &KnownProcess::pid);
    return it != known_.end() && it->pid == pid ? &*it : nullptr;
  }

  // The walk's record of a process. The exe link is read only for a process the previous walk
  // did not meet or whose comm has changed since (an exec), so a lasting process costs no link read.
  KnownProcess& met(std::uint32_t pid, const StatFields& stat, KnownProcess* known) {
    if (known == nullptr) {
      const auto it = std::ranges::lower_bound(known_, pid, {}, &KnownProcess::pid);
      if (it != known_.end() && it->pid == pid && it->start_time == stat.start_time) known = &*it;
    }
    if (known != nullptr && known->comm == stat.comm) {
      KnownProcess& process = met_.emplace_back(std::move(*known));
      if (opened_stat_) process.stat = keep(std::move(opened_stat_));
      return process;
    }
    KnownProcess& process = met_.emplace_back();
    process.pid = pid;
    process.start_time = stat.start_time;
    process.comm = stat.comm;
    kvx::append_valid_utf8(process.name, name_of(pid, stat.comm));
    process.stat = keep(std::move(opened_stat_));
    return process;
  }

  // The file, when the budget has room for it; closed otherwise.
  Fd keep(Fd file) {
    if (!file || open_files_ >= file_budget_) return {};
    ++open_files_;
    return file;
  }

  // Anonymous plus swapped-out memory. Without swap nothing is swapped out and statm, which the
  // kernel writes far more cheaply than status, gives the anonymous memory.
  std::optional<std::uint64_t> read_private_bytes(std::uint32_t pid, KnownProcess* process) {
    const auto text = read_memory_file(pid, process);
    if (!text) return std::nullopt;
    if (!swap_present_) {
      std::uint64_t pages = 0;
      if (!statm_anonymous_pages(*text, pages)) return std::nullopt;
      return pages * page_size_;
    }
    // Kernel threads and zombies have no memory lines.
    std::uint64_t anon_kib = 0, swap_kib = 0;
    if (!status_value(*text, "RssAnon:", anon_kib) || !status_value(*text, "VmSwap:", swap_kib)) return std::nullopt;
    return (anon_kib + swap_kib) * 1024;
  }

  // The memory file that the swap state asks for, through the process's kept file when it has one.
  std::optional<std::string_view> read_memory_file(std::uint32_t pid, KnownProcess* process) {
    const std::string_view leaf = swap_present_ ? "/status" : "/statm";
    if (process == nullptr) return read_small(pid, leaf);
    if (process->memory && process->memory_is_statm == !swap_present_) return read_open(process->memory.get());
    if (process->memory) {
      process->memory.close();
      --open_files_;
    }
    Fd opened;
    const auto text = read_small(pid, leaf, &opened);
    process->memory = keep(std::move(opened));
    process->memory_is_statm = !swap_present_;
    return text;
  }

  // "<pid><leaf>" relative to the walk's folder, else "<root>/<pid><leaf>", in the path buffer; null
  // when it does not fit.
  const char* pid_path(std::uint32_t pid, std::string_view leaf) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, pid).ptr;
    const std::size_t n = static_cast<std::size_t>(end - digits);
    const std::size_t prefix = walk_fd_ >= 0 ? 0 : root_.size() + 1;
    if (prefix + n + leaf.size() + 1 > sizeof path_) return nullptr;
    char* p = path_;
    if (prefix > 0) {
      std::memcpy(p, root_.data(), root_.size());
      p += root_.size();
      *p++ = '/';
    }
    std::memcpy(p, digits, n);
    p += n;
    std::memcpy(p, leaf.data(), leaf.size());
    p[leaf.size()] = '\0';
    return path_;
  }

  // A /proc file of the process read whole; the open file is handed to `kept` when given, else
  // closed.
  std::optional<std::string_view> read_small(std::uint32_t pid, std::string_view leaf, Fd* kept = nullptr) {
    const char* path = pid_path(pid, leaf);
    if (path == nullptr) return std::nullopt;
    Fd file(::openat(walk_fd_ >= 0 ? walk_fd_ : AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    const auto text = read_open(file.get());
    if (text && kept != nullptr) *kept = std::move(file);
    return text;
  }

  // A whole /proc file from its start into the reused buffer. /proc answers a read with all it
  // has, so a read that leaves room in the buffer reached the end; a file whose process has
  // ended fails or reads empty.
  std::optional<std::string_view> read_open(int fd) {
    std::size_t used = 0;
    for (;;) {
      const ssize_t n = ::pread(fd, buffer_.data() + used, buffer_.size() - used, static_cast<off_t>(used));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      used += static_cast<std::size_t>(n);
      if (n == 0 || used < buffer_.size()) break;
      buffer_.resize(buffer_.size() * 2);
    }
    if (used == 0) return std::nullopt;
    return std::string_view(buffer_.data(), used);
  }

  // The exe link's file name without " (deleted)", or comm when the link can't be read.
  std::string_view name_of(std::uint32_t pid, std::string_view comm) {
    const char* path = pid_path(pid, "/exe");
    if (path == nullptr) return comm;
    const ssize_t n = ::readlinkat(walk_fd_ >= 0 ? walk_fd_ : AT_FDCWD, path, link_, sizeof link_);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link_) return comm;
    std::string_view target(link_, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.remove_suffix(deleted.size());
    const auto slash = target.rfind('/');
    if (slash != std::string_view::npos) target.remove_prefix(slash + 1);
    return target.empty() ? comm : target;
  }

  struct Walked {
    std::uint32_t pid = 0;
    std::uint64_t utime = 0, stime = 0;
    std::size_t index = 0;  // in met_
    bool valid = false;
  };

  std::string root_;
  std::uint64_t page_size_;
  std::size_t file_budget_;
  std::size_t open_files_ = 0;
  bool swap_present_ = true;
  int walk_fd_ = -1;
  ClockTicks ticks_;
  std::string buffer_;
  char path_[PATH_MAX];
  char link_[PATH_MAX];
  Walked walked_;
  Fd opened_stat_;  // the stat file the walk's current step opened
  std::vector<KnownProcess> known_;  // by pid
  std::vector<KnownProcess> met_;    // in walk order
};

ProcSnapshot::ProcSnapshot(ProcTable& table, DIR* dir) : table_(table), dir_(dir) { table_.begin_walk(dirfd(dir_)); }

ProcSnapshot::~ProcSnapshot() {
  table_.end_walk();
  closedir(dir_);
}

bool ProcSnapshot::next(ProcessSnapshotEntry& entry) { return table_.next_entry(dir_, entry); }

}  // namespace

std::unique_ptr<ProcessTable> make_process_table(const std::filesystem::path& proc_root) {
  return std::make_unique<ProcTable>(proc_root);
}

}  // namespace kvx::platform::os
