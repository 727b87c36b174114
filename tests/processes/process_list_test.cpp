#include "processes/process_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/linux/processes.h"
#include "support/temp_dir.h"

namespace kvx::processes {
namespace {

namespace fs = std::filesystem;

struct FakeProcess {
  std::string comm = "app";
  char state = 'S';
  std::uint64_t flags = 0x400100;
  std::uint64_t utime = 250, stime = 50;  // clock ticks of 10 ms
  std::optional<std::uint64_t> rss_anon_kib = 2048, swap_kib = 512;
  std::optional<std::string> exe = std::nullopt;  // link target
};

// A /proc tree; USER_HZ is 100 on Linux.
class ProcTree {
 public:
  fs::path root() const { return dir_ / "proc"; }

  void add(std::uint32_t pid, const FakeProcess& p, const std::string& status_padding = {}) {
    const fs::path folder = root() / std::to_string(pid);
    fs::remove_all(folder);
    const std::string id = std::to_string(pid);
    test::write_file(folder / "stat", id + " (" + p.comm + ") " + p.state + " 1 " + id + " " + id + " 0 -1 " +
                                          std::to_string(p.flags) + " 120 0 3 0 " + std::to_string(p.utime) + " " +
                                          std::to_string(p.stime) + " 0 0 20 0 1 0 4242 10000000 300\n");
    std::string status = "Name:\t" + p.comm + "\nUmask:\t0022\nState:\t" + p.state + " (sleeping)\n" + status_padding;
    if (p.rss_anon_kib) {
      status += "VmRSS:\t    9000 kB\nRssAnon:\t    " + std::to_string(*p.rss_anon_kib) + " kB\nRssFile:\t    7000 kB\n";
    }
    if (p.swap_kib) status += "VmSwap:\t    " + std::to_string(*p.swap_kib) + " kB\n";
    status += "Threads:\t1\n";
    test::write_file(folder / "status", status);
    if (p.exe) fs::create_symlink(*p.exe, folder / "exe");
  }
  void remove(std::uint32_t pid) { fs::remove_all(root() / std::to_string(pid)); }
  void write(const std::string& relative, const std::string& text) { test::write_file(root() / relative, text); }

 private:
  test::TempDir dir_;
};

std::map<std::uint32_t, ProcessEntry> by_pid(const std::vector<ProcessEntry>& list) {
  std::map<std::uint32_t, ProcessEntry> map;
  for (const auto& e : list) map.emplace(e.pid, e);
  return map;
}

TEST(ListProcesses, NamesMemoryAndTimesOfReadableUserProcesses) {
  ProcTree tree;
  tree.add(1, {.comm = "systemd", .exe = "/usr/lib/systemd/systemd"});
  tree.add(42, {.comm = "server", .exe = "/opt/app/server-2.1 (deleted)"});
  tree.add(43, {.comm = "a) (b", .rss_anon_kib = 1024, .swap_kib = 0});                          // no exe link
  tree.add(44, {.comm = "\xff" "bad", .exe = "/usr/bin/caf\xc3\xa9\xff"});                       // bytes that are not UTF-8
  tree.add(45, {.comm = "done", .state = 'Z'});                                                   // zombie
  tree.add(2, {.comm = "kthreadd", .flags = 0x208040, .rss_anon_kib = {}, .swap_kib = {}});      // kernel thread
  tree.add(46, {.comm = "kworker/0:1-events", .flags = 0x4208060});                              // kernel thread
  tree.add(47, {.comm = "nomem", .rss_anon_kib = {}, .swap_kib = {}});
  tree.add(48, {.comm = "noswap", .swap_kib = {}});
  tree.add(49, {.comm = "big"}, "Groups:\t" + std::string(9000, '7') + "\n");  // status beyond one buffer
  tree.write("50/stat", "50 (broken");                                                            // malformed
  tree.write("51/stat", "51 (gone) S 1 1 1 0 -1 4194560 0 0 0 0 5 5 0\n");                       // exited: no status
  tree.write("self/stat", "1 (self) S 1 1 1 0 -1 0 0 0 0 0 1 1 0\n");
  tree.write("uptime", "1.0 1.0\n");

  auto table = platform::os::make_process_table(tree.root());
  const auto list = list_processes(*table);
  ASSERT_TRUE(list) << list.error();
  const auto map = by_pid(*list);
  std::vector<std::uint32_t> pids;
  for (const auto& [pid, e] : map) pids.push_back(pid);
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{1, 42, 43, 44, 49}));

  EXPECT_EQ(map.at(1).name, "systemd");
  EXPECT_EQ(map.at(1).private_mib, 2.5);
  EXPECT_DOUBLE_EQ(map.at(1).cpu_seconds, 3.0);
  EXPECT_EQ(map.at(42).name, "server-2.1");
  EXPECT_EQ(map.at(43).name, "a) (b");
  EXPECT_EQ(map.at(43).private_mib, 1.0);
  EXPECT_EQ(map.at(44).name, "caf\xc3\xa9\xef\xbf\xbd");
  EXPECT_EQ(map.at(49).private_mib, 2.5);
}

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
  tree.add(12, {.comm = "epsilon", .utime = 1, .stime = 0, .exe = "/bin/epsilon"});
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
  EXPECT_TRUE(list_processes(*table).value().empty());
}

TEST(ListProcesses, OnlyAMissingProcFolderIsAnError) {
  ProcTree tree;
  auto table = platform::os::make_process_table(tree.root() / "missing");
  const auto list = list_processes(*table);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "No such file or directory (os error 2)");
}

TEST(SampleProcess, ReadsOneProcessOutsideAWalk) {
  ProcTree tree;
  tree.add(300, {.utime = 1000, .stime = 500, .rss_anon_kib = 10240, .swap_kib = 10240});
  tree.add(301, {.comm = "kthread", .flags = 0x208040, .rss_anon_kib = {}, .swap_kib = {}});
  auto table = platform::os::make_process_table(tree.root());
  const auto reading = sample_process(*table, 300).value();
  EXPECT_EQ(reading.private_mib, 20.0);
  EXPECT_DOUBLE_EQ(reading.cpu_seconds, 15.0);
  EXPECT_FALSE(sample_process(*table, 301));
  EXPECT_FALSE(sample_process(*table, 302));
}

std::uint32_t own_pid() {
  const auto stat = test::read_file("/proc/self/stat");
  return static_cast<std::uint32_t>(std::stoul(stat));
}

TEST(RealProcesses, ListsThisProcessAndSamplesIt) {
  auto table = platform::os::make_process_table();
  const auto list = list_processes(*table);
  ASSERT_TRUE(list) << list.error();
  const auto map = by_pid(*list);
  const auto self = map.find(own_pid());
  ASSERT_NE(self, map.end());
  EXPECT_EQ(self->second.name, "test_processes");
  EXPECT_GT(self->second.private_mib, 0.0);
  EXPECT_EQ(map.count(0), 0u);
  const auto reading = sample_process(*table, own_pid());
  ASSERT_TRUE(reading);
  EXPECT_GE(reading->cpu_seconds, 0.0);
}

}  // namespace
}  // namespace kvx::processes
