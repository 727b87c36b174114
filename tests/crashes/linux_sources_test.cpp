// The Linux event sources read through the crash-event reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "crashes/crash_events.h"
#include "platform/linux/event_log.h"
#include "platform/linux/journal/journal_event_log.h"
#include "support/temp_dir.h"

namespace kvx::crashes {
namespace {

namespace fs = std::filesystem;

std::string kmsg(std::uint64_t seq, std::string_view text, unsigned prio = 3) {
  return std::to_string(prio) + "," + std::to_string(seq) + "," + std::to_string(seq * 1000) + ",-;" +
         std::string(text) + "\n";
}

TEST(KmsgEvents, CrashAndHangLinesOfTheKernel) {
  struct Case {
    std::string line;
    std::optional<std::string> application;
    CrashKind kind = CrashKind::crash;
  } cases[] = {
      {kmsg(1, "a.out[4242]: segfault at 0 ip 000055d1c0a0113d sp 00007ffd1b7a3f30 error 6 in a.out[55d1c0a01000+1000]"),
       "a.out"},
      {kmsg(1, "my app[x][77]: segfault at 8 ip 0 sp 0 error 4"), "my app[x]"},
      {kmsg(1, "traps: worker[991] general protection fault ip:7f3a sp:7ffc error:0 in libc.so.6[7f3a+1000]"), "worker"},
      {kmsg(1, "traps: calc] x[12] trap divide error ip:401136 sp:7ffe error:0 in calc[401000+1000]"), "calc] x"},
      {kmsg(1, "Out of memory: Killed process 3131 (java) total-vm:8123456kB, anon-rss:7000000kB, oom_score_adj:0"),
       "java"},
      {kmsg(1, "Out of memory: Killed process 3131 (we(i)rd) total-vm:1kB"), "we(i)rd"},
      {kmsg(1, "INFO: task jbd2/sda1-8:312 blocked for more than 122 seconds."), "jbd2/sda1-8", CrashKind::hang},
      {kmsg(1, "a<b&c[5]: segfault at 0 ip 0 sp 0 error 4"), "a&lt;b&amp;c"},
      {kmsg(1, "caf\xc3\xa9\xff[5]: segfault at 0 ip 0 sp 0 error 4"), "caf\xc3\xa9\xef\xbf\xbd"},
      {kmsg(1, "a.out[4242]: segfault at 0", 14), std::nullopt},  // written by user space
      {kmsg(1, "foo: segfault at 0 ip 0"), std::nullopt},          // no pid
      {kmsg(1, "foo[12a]: segfault at 0 ip 0"), std::nullopt},
      {kmsg(1, "[5]: segfault at 0 ip 0"), std::nullopt},  // empty program
      {kmsg(1, "traps: no pid here"), std::nullopt},
      {kmsg(1, "Out of memory: Killed process x (java)"), std::nullopt},
      {kmsg(1, "Out of memory: Kill process 5 (java) score 900"), std::nullopt},
      {kmsg(1, "INFO: task noid blocked for more than 120 seconds."), std::nullopt},
      {kmsg(1, "usb 1-1: new high-speed USB device number 2 using xhci_hcd"), std::nullopt},
      {"3,x,0,-;a[1]: segfault at 0\n", std::nullopt},
      {"3,1;a[1]: segfault at 0\n", std::nullopt},
      {"a[1]: segfault at 0\n", std::nullopt},
      {" SUBSYSTEM=a[1]: segfault at 0\n", std::nullopt},
      {"\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "kmsg", c.line);
    auto log = platform::os::make_kmsg_event_log(dir / "kmsg");
    const auto events = query_crash_events(*log, 0, 100);
    ASSERT_TRUE(events) << events.error();
    ASSERT_EQ(events->size(), c.application ? 1u : 0u) << c.line;
    if (!c.application) continue;
    EXPECT_EQ((*events)[0].application, *c.application) << c.line;
    EXPECT_EQ((*events)[0].kind, c.kind) << c.line;
    EXPECT_EQ((*events)[0].record_id, 1u);
  }
}

TEST(KmsgEvents, CursorOverFortyEventsWithAMaximumOfTwentyAndANewTick) {
  test::TempDir dir;
  std::string records = kmsg(1, "Linux version 6.1.0") + " SUBSYSTEM=cpu\n";
  for (std::uint64_t seq = 2; seq <= 81; ++seq) {
    records += seq % 2 ? kmsg(seq, "e1000e: link up")
                       : kmsg(seq, "app" + std::to_string(seq) + "[" + std::to_string(seq) + "]: segfault at 0 ip 0");
  }
  test::write_file(dir / "kmsg", records);
  auto log = platform::os::make_kmsg_event_log(dir / "kmsg");

  const auto first = query_crash_events(*log, 0, 20).value();
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first.front().record_id, 2u);
  EXPECT_EQ(first.back().record_id, 40u);
  EXPECT_EQ(first.back().application, "app40");
  const auto second = query_crash_events(*log, 40, 20).value();
  ASSERT_EQ(second.size(), 20u);
  EXPECT_EQ(second.front().record_id, 42u);
  EXPECT_EQ(second.back().record_id, 80u);
  EXPECT_TRUE(query_crash_events(*log, 80, 20).value().empty());

  // The next tick finds the file rewritten with one more record; the last line lacks its line feed.
  records += "4,82,82000,-;INFO: task kworker/u8:2:91 blocked for more than 245 seconds.";
  test::write_file(dir / "kmsg", records);
  const auto third = query_crash_events(*log, 80, 20).value();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].kind, CrashKind::hang);
  EXPECT_EQ(third[0].application, "kworker/u8:2");
  EXPECT_EQ(latest_event_record_id(*log).value(), 82u);
}

TEST(KmsgEvents, MissingSourceIsAnOsErrorAndAnEmptyLogIsNot) {
  test::TempDir dir;
  auto log = platform::os::make_kmsg_event_log(dir / "missing");
  EXPECT_EQ(query_crash_events(*log, 0, 10).error(), "No such file or directory (os error 2)");
  auto empty = platform::os::make_empty_event_log();
  EXPECT_TRUE(query_crash_events(*empty, 0, 10).value().empty());
  EXPECT_EQ(latest_event_record_id(*empty).value(), 0u);
}

TEST(KmsgEvents, ReadsThisComputersLog) {
  auto log = platform::os::make_event_log();
  const auto latest = latest_event_record_id(*log);
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_TRUE(query_crash_events(*log, *latest, 100).value().empty());
}

// Journal files written by systemd-journal-remote from export-format text.
class JournalEvents : public ::testing::Test {
 protected:
  static constexpr std::string_view kBoot = "0123456789abcdef0123456789abcdef";
  static constexpr std::string_view kOtherBoot = "fedcba9876543210fedcba9876543210";

  void SetUp() override {
    for (const char* candidate : {"/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote"}) {
      if (fs::exists(candidate)) tool_ = candidate;
    }
    if (tool_.empty()) GTEST_SKIP() << "systemd-journal-remote is not installed";
  }

  void entry(const std::vector<std::string>& fields, std::string_view boot = kBoot) {
    ++entries_;
    export_ += "__REALTIME_TIMESTAMP=" + std::to_string(1700000000000000 + entries_ * 1000) + "\n";
    export_ += "__MONOTONIC_TIMESTAMP=" + std::to_string(entries_ * 1000) + "\n";
    export_ += "_BOOT_ID=" + std::string(boot) + "\n";
    for (const auto& f : fields) export_ += f + "\n";
    export_ += "\n";
  }
  void coredump(const std::string& exe, const std::string& comm, std::string_view boot = kBoot) {
    std::vector<std::string> fields = {"MESSAGE=Process 1 (" + comm + ") dumped core.",
                                       "MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1", "COREDUMP_COMM=" + comm};
    if (!exe.empty()) fields.push_back("COREDUMP_EXE=" + exe);
    entry(fields, boot);
  }
  // Writes the journal of everything added so far into a fresh folder.
  std::unique_ptr<platform::EventLog> write_journal() {
    const fs::path folder = dir_ / ("journal" + std::to_string(++journals_));
    fs::create_directories(folder);
    test::write_file(dir_ / "entries.export", export_);
    const std::string command = tool_ + " -o " + (folder / "x.journal").string() + " " +
                                (dir_ / "entries.export").string() + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return platform::os::make_journal_event_log(folder, std::string(kBoot));
  }

  test::TempDir dir_;
  std::string tool_;
  std::string export_;
  int entries_ = 0;
  int journals_ = 0;
};

TEST_F(JournalEvents, CoredumpsAndHungTasksOfThisBootWithSequenceNumbers) {
  entry({"MESSAGE=Started Session 1.", "_TRANSPORT=journal", "PRIORITY=6"});                              // 1
  coredump("/usr/bin/gedit", "gedit");                                                                  // 2
  coredump("/usr/bin/other", "other", kOtherBoot);                                                      // 3
  coredump("", "noexe");                                                                                // 4
  entry({"MESSAGE=INFO: task mount.nfs:1234 blocked for more than 120 seconds.", "_TRANSPORT=kernel",
         "PRIORITY=3"});                                                                               // 5
  entry({"MESSAGE=INFO: task fake:1 blocked for more than 120 seconds.", "_TRANSPORT=syslog", "PRIORITY=3"});  // 6
  entry({"MESSAGE=EXT4-fs error (device sda1): bad block", "_TRANSPORT=kernel", "PRIORITY=3"});         // 7
  coredump("/opt/my app/bin/tool\xff", "tool");                                                         // 8
  auto log = write_journal();

  const auto events = query_crash_events(*log, 0, 100);
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 4u);
  EXPECT_EQ((*events)[0].application, "gedit");
  EXPECT_EQ((*events)[0].record_id, 2u);
  EXPECT_EQ((*events)[1].application, "noexe");
  EXPECT_EQ((*events)[1].record_id, 4u);
  EXPECT_EQ((*events)[2].application, "mount.nfs");
  EXPECT_EQ((*events)[2].kind, CrashKind::hang);
  EXPECT_EQ((*events)[2].record_id, 5u);
  EXPECT_EQ((*events)[3].application, "tool\xef\xbf\xbd");
  EXPECT_EQ((*events)[3].kind, CrashKind::crash);
  EXPECT_EQ(latest_event_record_id(*log).value(), 8u);
  EXPECT_TRUE(query_crash_events(*log, 8, 100).value().empty());
}

TEST_F(JournalEvents, CursorOverFortyEventsWithAMaximumOfTwentyAndANewTick) {
  for (int i = 1; i <= 40; ++i) {
    coredump("/usr/bin/app" + std::to_string(i), "app" + std::to_string(i));
    entry({"MESSAGE=noise " + std::to_string(i), "_TRANSPORT=stdout", "PRIORITY=6"});
  }
  auto log = write_journal();
  const auto first = query_crash_events(*log, 0, 20).value();
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first.front().application, "app1");
  EXPECT_EQ(first.back().application, "app20");
  EXPECT_EQ(first.back().record_id, 39u);
  const auto second = query_crash_events(*log, first.back().record_id, 20).value();
  ASSERT_EQ(second.size(), 20u);
  EXPECT_EQ(second.front().application, "app21");
  EXPECT_EQ(second.back().record_id, 79u);
  EXPECT_TRUE(query_crash_events(*log, 79, 20).value().empty());

  // The next tick finds a journal with one more crash.
  coredump("/usr/bin/late", "late");
  auto later = write_journal();
  const auto third = query_crash_events(*later, 79, 20).value();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].application, "late");
  EXPECT_EQ(third[0].record_id, 81u);
}

TEST_F(JournalEvents, FolderWithoutJournalsIsAnEmptyLog) {
  fs::create_directories(dir_ / "none");
  auto log = platform::os::make_journal_event_log(dir_ / "none", std::string(kBoot));
  EXPECT_EQ(latest_event_record_id(*log).value(), 0u);
}

}  // namespace
}  // namespace kvx::crashes
