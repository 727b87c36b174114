/*
 * Checks how list_processes and sample_process turn a /proc tree into process entries with a name,
 * private memory in MiB and CPU seconds. The early tests build a fake tree in a temporary folder
 * with ProcTree, point make_process_table at it and compare by_pid maps across successive walks,
 * so the table's state between walks is exercised. The RealProcesses tests run against the live
 * /proc with forked children. They check that ended processes drop out, that an exec is seen, and
 * that statm-derived private bytes agree with RssAnon read straight from status.
 */
#include "processes/process_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/processes.h"
#include "support/temp_dir.h"

namespace kvx::processes {
namespace {

namespace fs = std::filesystem;

// Describes one process for ProcTree::add; the defaults describe a sleeping user process that has
// an exe-less name, 300 ticks of CPU time and 2048 + 512 KiB of anonymous plus swapped memory.
struct FakeProcess {
  std::string comm = "app";
  char state = 'S';
  // Written into the stat flags field as a decimal number; the kernel-thread cases below only
  // change this value.
  std::uint64_t flags = 0x400100;
  std::uint64_t utime = 250, stime = 50;  // clock ticks of 10 ms
  std::optional<std::uint64_t> rss_anon_kib = 2048, swap_kib = 512;
  // Left empty, no exe link is made and the listing has to fall back to comm for the name.
  std::optional<std::string> exe = std::nullopt;  // link target
  std::uint64_t start = 4242;                      // clock ticks after boot
  // Written to statm only when set, so tests that leave it empty give processes with no statm
  // file.
  std::optional<std::string> statm = std::nullopt;
};

// A /proc tree; USER_HZ is 100 on Linux.
class ProcTree {
 public:
  // Every path the tests write or remove sits under this folder, which is what make_process_table
  // is pointed at.
  fs::path root() const { return dir_ / "proc"; }

  // Replaces any earlier folder for the pid, so calling it again for the same pid models an exec
  // or a reused pid rather than adding files to the old one.
  void add(std::uint32_t pid, const FakeProcess& p, const std::string& status_padding = {}) {
    const fs::path folder = root() / std::to_string(pid);
    // Clears stale files first; otherwise a previous statm or exe link would survive into the new
    // process's folder.
    fs::remove_all(folder);
    const std::string id = std::to_string(pid);
    // The fields follow the kernel's stat order, so utime, stime and the start time land in their
    // usual columns after the parenthesised comm.
    test::write_file(folder / "stat", id + " (" + p.comm + ") " + p.state + " 1 " + id + " " + id + " 0 -1 " +
                                          std::to_string(p.flags) + " 120 0 3 0 " + std::to_string(p.utime) + " " +
                                          std::to_string(p.stime) + " 0 0 20 0 1 0 " + std::to_string(p.start) +
                                          " 10000000 300\n");
    // The padding goes before the memory lines, so a long padding pushes RssAnon and VmSwap beyond
    // the reader's first buffer.
    std::string status = "Name:\t" + p.comm + "\nUmask:\t0022\nState:\t" + p.state + " (sleeping)\n" + status_padding;
    if (p.rss_anon_kib) {
      // The VmRSS and RssFile lines carry other numbers on purpose; a reader that picked them
      // instead of RssAnon would get a different total.
      status += "VmRSS:\t    9000 kB\nRssAnon:\t    " + std::to_string(*p.rss_anon_kib) + " kB\nRssFile:\t    7000 kB\n";
    }
    if (p.swap_kib) status += "VmSwap:\t    " + std::to_string(*p.swap_kib) + " kB\n";
    status += "Threads:\t1\n";
    test::write_file(folder / "status", status);
    if (p.statm) test::write_file(folder / "statm", *p.statm);
    // The link target need not exist; only the link text is read.
    if (p.exe) fs::create_symlink(*p.exe, folder / "exe");
  }
  // Changes only the link, not stat, so comm and start time stay the same for the table's cache.
  void relink(std::uint32_t pid, const std::string& exe) {
    const fs::path link = root() / std::to_string(pid) / "exe";
    fs::remove(link);
    fs::create_symlink(exe, link);
  }
  void remove(std::uint32_t pid) { fs::remove_all(root() / std::to_string(pid)); }
  // Writes arbitrary files under /proc, used for malformed entries, for self and for uptime.
  void write(const std::string& relative, const std::string& text) { test::write_file(root() / relative, text); }

 private:
  test::TempDir dir_;
};

// Keys entries by pid; emplace keeps the first entry if a pid shows up twice.
std::map<std::uint32_t, ProcessEntry> by_pid(const std::vector<ProcessEntry>& list) {
  std::map<std::uint32_t, ProcessEntry> map;
  for (const auto& e : list) map.emplace(e.pid, e);
  return map;
}

// Of the pids written, only 1, 42, 43, 44 and 49 qualify: 45 is a zombie, 2 and 46 are kernel
// threads, 47 has no memory lines, 48 lacks VmSwap, 50 has a cut-off stat, 51 has no status and
// self is not numeric.
TEST(ListProcesses, NamesMemoryAndTimesOfReadableUserProcesses) {
  ProcTree tree;
  tree.add(1, {.comm = "systemd", .exe = "/usr/lib/systemd/systemd"});
  tree.add(42, {.comm = "server", .exe = "/opt/app/server-2.1 (deleted)"});
  // A comm holding ") (" only parses if the reader looks for the last closing parenthesis of stat.
  tree.add(43, {.comm = "a) (b", .rss_anon_kib = 1024, .swap_kib = 0});                          // no exe link
  tree.add(44, {.comm = "\xff" "bad", .exe = "/usr/bin/caf\xc3\xa9\xff"});                       // bytes that are not UTF-8
  tree.add(45, {.comm = "done", .state = 'Z'});                                                   // zombie
  tree.add(2, {.comm = "kthreadd", .flags = 0x208040, .rss_anon_kib = {}, .swap_kib = {}});      // kernel thread
  tree.add(46, {.comm = "kworker/0:1-events", .flags = 0x4208060});                              // kernel thread
  tree.add(47, {.comm = "nomem", .rss_anon_kib = {}, .swap_kib = {}});
  tree.add(48, {.comm = "noswap", .swap_kib = {}});
  // Nine thousand digits of padding make the status file larger than one read buffer, so the
  // reader must keep reading to reach RssAnon.
  tree.add(49, {.comm = "big"}, "Groups:\t" + std::string(9000, '7') + "\n");  // status beyond one buffer
  tree.write("50/stat", "50 (broken");                                                            // malformed
  tree.write("51/stat", "51 (gone) S 1 1 1 0 -1 4194560 0 0 0 0 5 5 0\n");                       // exited: no status
  tree.write("self/stat", "1 (self) S 1 1 1 0 -1 0 0 0 0 0 1 1 0\n");
  tree.write("uptime", "1.0 1.0\n");

  // The process table is built on the fake root, so no real process appears in these results.
  auto table = platform::os::make_process_table(tree.root());
  const auto list = list_processes(*table);
  ASSERT_TRUE(list) << list.error();
  const auto map = by_pid(*list);
  std::vector<std::uint32_t> pids;
  for (const auto& [pid, e] : map) pids.push_back(pid);
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{1, 42, 43, 44, 49}));

  EXPECT_EQ(map.at(1).name, "systemd");
  // 2048 KiB anonymous plus 512 KiB swapped is 2560 KiB, which is 2.5 MiB.
  EXPECT_EQ(map.at(1).private_mib, 2.5);
  // utime 250 plus stime 50 is 300 ticks, which at 100 ticks per second is 3.0 seconds.
  EXPECT_DOUBLE_EQ(map.at(1).cpu_seconds, 3.0);
  // The name is the last component of the exe link with its " (deleted)" suffix dropped.
  EXPECT_EQ(map.at(42).name, "server-2.1");
  EXPECT_EQ(map.at(43).name, "a) (b");
  EXPECT_EQ(map.at(43).private_mib, 1.0);
  // The valid bytes of the link's last component are kept and the stray invalid byte is replaced,
  // so the name is valid UTF-8.
  EXPECT_EQ(map.at(44).name, "caf\xc3\xa9\xef\xbf\xbd");
  EXPECT_EQ(map.at(49).private_mib, 2.5);
}

// Runs three walks on one table, so cached per-pid state must follow exits, new pids and a pid
// taken over by another program.
TEST(ListProcesses, FollowsProcessesComingAndGoingBetweenTicks) {
  ProcTree tree;
  tree.add(10, {.comm = "alpha", .exe = "/bin/alpha"});
  tree.add(11, {.comm = "beta", .exe = "/bin/beta"});
  tree.add(12, {.comm = "gamma", .exe = "/bin/gamma"});
  auto table = platform::os::make_process_table(tree.root());
  auto first = by_pid(list_processes(*table).value());
  ASSERT_EQ(first.size(), 3u);

  // beta exits, delta starts, pid 12 is taken over by another program, alpha keeps running.
  tree.remove(11);
  tree.add(13, {.comm = "delta", .exe = "/bin/delta"});
  // Same pid with a new comm; the entry must carry the new name and its own single tick, not
  // alpha-era numbers.
  tree.add(12, {.comm = "epsilon", .utime = 1, .stime = 0, .exe = "/bin/epsilon"});
  // 350 + 50 ticks give 4.0 seconds, and 4096 + 512 KiB give 4608 KiB, or 4.5 MiB.
  tree.add(10, {.comm = "alpha", .utime = 350, .stime = 50, .rss_anon_kib = 4096, .exe = "/bin/alpha"});
  auto second = by_pid(list_processes(*table).value());
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second.count(11), 0u);
  EXPECT_EQ(second.at(13).name, "delta");
  EXPECT_EQ(second.at(12).name, "epsilon");
  EXPECT_DOUBLE_EQ(second.at(12).cpu_seconds, 0.01);
  EXPECT_DOUBLE_EQ(second.at(10).cpu_seconds, 4.0);
  EXPECT_EQ(second.at(10).private_mib, 4.5);

  // Everything gone: an empty list, not an error.
  tree.remove(10);
  tree.remove(12);
  tree.remove(13);
  // value() would throw on an error, so this also checks that an empty tree is not reported as a
  // failure.
  EXPECT_TRUE(list_processes(*table).value().empty());
}

// Only the root folder's absence yields an error; the text is the OS error message with its errno.
TEST(ListProcesses, OnlyAMissingProcFolderIsAnError) {
  ProcTree tree;
  auto table = platform::os::make_process_table(tree.root() / "missing");
  const auto list = list_processes(*table);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "No such file or directory (os error 2)");
}

// sample_process reads a single pid without listing, and it applies the same exclusions as a walk.
TEST(SampleProcess, ReadsOneProcessOutsideAWalk) {
  ProcTree tree;
  tree.add(300, {.utime = 1000, .stime = 500, .rss_anon_kib = 10240, .swap_kib = 10240});
  tree.add(301, {.comm = "kthread", .flags = 0x208040, .rss_anon_kib = {}, .swap_kib = {}});
  auto table = platform::os::make_process_table(tree.root());
  const auto reading = sample_process(*table, 300).value();
  // 10240 KiB anonymous plus 10240 KiB swapped is 20480 KiB, or 20 MiB; 1000 + 500 ticks give 15
  // seconds.
  EXPECT_EQ(reading.private_mib, 20.0);
  EXPECT_DOUBLE_EQ(reading.cpu_seconds, 15.0);
  // A kernel thread and a pid with no folder both give no reading.
  EXPECT_FALSE(sample_process(*table, 301));
  EXPECT_FALSE(sample_process(*table, 302));
}

// With swap absent, private memory is statm's resident pages minus its shared pages, times the
// page size; the statm numbers are built from sysconf's page size so the test holds on any page
// size.
TEST(ListProcesses, WithoutSwapPrivateMemoryIsStatmsResidentLessShared) {
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Page counts are derived from the page size, e.g. 2 MiB over 4096-byte pages is 512 pages.
  const std::string pages_of_2_mib = std::to_string(2 * 1048576 / page);
  ProcTree tree;
  tree.add(10, {.comm = "app", .statm = "9000 " + std::to_string(3 * 1048576 / page) + " " +
                                            std::to_string(1048576 / page) + " 10 0 500 0\n"});
  // Zero resident pages means no memory, so the process is left out.
  tree.add(11, {.comm = "nomm", .statm = "0 0 0 0 0 0 0\n"});  // how a process without memory reads
  // Resident 10 pages below shared 20 pages would give a negative size; the process is left out
  // rather than given one.
  tree.add(12, {.comm = "odd", .statm = "9000 10 20 1 0 5 0\n"});
  // Only two statm fields are present, too few to read the shared count, so the entry is dropped.
  tree.add(13, {.comm = "short", .statm = "9000 " + pages_of_2_mib + "\n"});
  tree.add(14, {.comm = "nostatm"});
  tree.add(15, {.comm = "whole", .statm = "9000 " + pages_of_2_mib + " 0 1 0 1 0\n"});
  auto table = platform::os::make_process_table(tree.root());

  // Switches the table to the statm source; only pids 10 and 15 pass, both at 3 − 1 and 2 − 0 MiB
  // respectively.
  table->set_swap_present(false);
  auto map = by_pid(list_processes(*table).value());
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(10).private_mib, 2.0);
  EXPECT_EQ(map.at(15).private_mib, 2.0);
  EXPECT_EQ(sample_process(*table, 10)->private_mib, 2.0);

  // With swap, status's anonymous plus swapped-out memory, whatever statm says.
  table->set_swap_present(true);
  map = by_pid(list_processes(*table).value());
  // With swap present the statm rules no longer apply, so all six pids are listed and pid 10 reads
  // 2048 + 512 KiB from status.
  EXPECT_EQ(map.size(), 6u);
  EXPECT_EQ(map.at(10).private_mib, 2.5);
}

// The exe link is re-read only when comm or the start time changes, or when the pid left a listing
// and came back.
TEST(ListProcesses, ReadsTheExeLinkOnlyForNewProcessesAndChangedNames) {
  ProcTree tree;
  tree.add(20, {.comm = "alpha", .exe = "/bin/alpha"});
  tree.add(21, {.comm = "beta", .exe = "/bin/beta"});
  tree.add(22, {.comm = "gamma", .exe = "/bin/gamma"});
  auto table = platform::os::make_process_table(tree.root());
  ASSERT_EQ(list_processes(*table).value().size(), 3u);

  // A changed link alone is not read again; a changed comm (an exec) or start time (the pid taken
  // over by another process) is; a pid that left the listing is forgotten.
  tree.relink(20, "/bin/alpha-2");
  tree.add(21, {.comm = "beta2", .exe = "/bin/beta-2"});
  tree.add(22, {.comm = "gamma", .exe = "/bin/gamma-2", .start = 9999});
  auto map = by_pid(list_processes(*table).value());
  // Only the link changed, so the cached name from the first walk is kept.
  EXPECT_EQ(map.at(20).name, "alpha");
  EXPECT_EQ(map.at(21).name, "beta-2");
  EXPECT_EQ(map.at(22).name, "gamma-2");

  tree.remove(20);
  EXPECT_EQ(list_processes(*table).value().size(), 2u);
  tree.add(20, {.comm = "alpha", .exe = "/bin/alpha-3"});
  map = by_pid(list_processes(*table).value());
  // Pid 20 was dropped from the cache when it vanished, so its return is read as a new process.
  EXPECT_EQ(map.at(20).name, "alpha-3");
}

// stoul stops at the space after the first field of stat, which is this process's pid.
std::uint32_t own_pid() {
  const auto stat = test::read_file("/proc/self/stat");
  return static_cast<std::uint32_t>(std::stoul(stat));
}

// Against the live /proc; the expected name is this test binary's file name.
TEST(RealProcesses, ListsThisProcessAndSamplesIt) {
  auto table = platform::os::make_process_table();
  const auto list = list_processes(*table);
  ASSERT_TRUE(list) << list.error();
  const auto map = by_pid(*list);
  const auto self = map.find(own_pid());
  ASSERT_NE(self, map.end());
  EXPECT_EQ(self->second.name, "test_processes");
  EXPECT_GT(self->second.private_mib, 0.0);
  // Pid 0 is never listed.
  EXPECT_EQ(map.count(0), 0u);
  const auto reading = sample_process(*table, own_pid());
  ASSERT_TRUE(reading);
  EXPECT_GE(reading->cpu_seconds, 0.0);
}

// RssAnon of /proc/[pid]/status in bytes, read without allocating so that reading it does not move
// this process's own memory.
std::uint64_t rss_anon_bytes(std::uint32_t pid) {
  // Static buffers keep this function from allocating; one read of up to 8191 bytes is taken, and
  // a missing file, empty read or absent line gives 0.
  static char path[64], text[8192];
  std::snprintf(path, sizeof path, "/proc/%u/status", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* at = std::strstr(text, "\nRssAnon:");
  // Adding 9 skips the nine characters of "\nRssAnon:"; strtoull skips the blanks and the kB value
  // is scaled to bytes.
  return at == nullptr ? 0 : std::strtoull(at + 9, nullptr, 10) * 1024;
}

// A child that sleeps until killed; its memory holds still.
struct SleepingChild {
  // The child never returns from the constructor; it waits in pause until a signal ends it.
  SleepingChild() : pid(::fork()) {
    if (pid == 0) {
      for (;;) ::pause();
    }
  }
  // Killing and then waiting reaps the child, so its /proc folder is gone once the destructor
  // returns.
  ~SleepingChild() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid;
};

// The table keeps the files of /proc open between walks: an ended process must not be read
// through them, and an exec must still be seen.
TEST(RealProcesses, FollowsEndsAndExecsAcrossWalks) {
  auto table = platform::os::make_process_table();
  table->set_swap_present(false);
  // The pipe holds the second child back from exec until the first two walks have seen it under
  // the test binary's name.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t execing = ::fork();
  if (execing == 0) {
    char byte;
    ::close(go[1]);
    // If the read fails the child exits without exec.
    if (::read(go[0], &byte, 1) == 1) ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(1);
  }
  ::close(go[0]);
  auto ending = std::make_unique<SleepingChild>();
  const auto ended = static_cast<std::uint32_t>(ending->pid);
  // Two walks let the table keep its open /proc files for both children before either one changes.
  for (int walk = 0; walk < 2; ++walk) {
    const auto map = by_pid(list_processes(*table).value());
    ASSERT_EQ(map.count(ended), 1u);
    EXPECT_EQ(map.at(static_cast<std::uint32_t>(execing)).name, "test_processes");
  }
  // Reaps the sleeping child before the exec is allowed, so the later walks must not list the
  // ended pid.
  ending.reset();
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  bool execed = false;
  // Polls up to 200 walks 10 ms apart, about two seconds, for the exec to show as the name sleep.
  for (int attempt = 0; attempt < 200 && !execed; ++attempt) {
    const auto map = by_pid(list_processes(*table).value());
    EXPECT_EQ(map.count(ended), 0u);
    const auto it = map.find(static_cast<std::uint32_t>(execing));
    execed = it != map.end() && it->second.name == "sleep";
    if (!execed) ::usleep(10'000);
  }
  EXPECT_TRUE(execed);
  ::kill(execing, SIGKILL);
  ::waitpid(execing, nullptr, 0);
}

// Checks the statm path against status's RssAnon for this process and for a child whose memory
// holds still.
TEST(RealProcesses, StatmGivesTheAnonymousMemoryThatStatusShows) {
  SleepingChild child;
  ASSERT_GT(child.pid, 0);
  auto table = platform::os::make_process_table();
  // Forces read_process to take private bytes from statm rather than from status.
  table->set_swap_present(false);
  for (const std::uint32_t pid : {own_pid(), static_cast<std::uint32_t>(child.pid)}) {
    SCOPED_TRACE(pid);
    // Compared only when status reads the same before and after, as this process's memory may move.
    bool compared = false;
    for (int attempt = 0; attempt < 20 && !compared; ++attempt) {
      const auto before = rss_anon_bytes(pid);
      const auto counters = table->read_process(pid);
      ASSERT_TRUE(counters);
      // Reading counters may allocate in this process and move its RssAnon; a reading is kept only
      // when status gives the same value before and after.
      if (rss_anon_bytes(pid) != before) continue;
      EXPECT_GT(before, 0u);
      EXPECT_EQ(counters->private_bytes, before);
      compared = true;
    }
    EXPECT_TRUE(compared);
  }
}

}  // namespace
}  // namespace kvx::processes
