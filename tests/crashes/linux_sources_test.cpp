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
      {kmsg(1, "INFO: task mount.nfs:312 blocked for more than 122 seconds."), "mount.nfs", CrashKind::hang},
      {kmsg(1, "INFO: task my/tool2x:312 blocked for more than 122 seconds."), "my/tool2x", CrashKind::hang},
      // Hangs of kernel threads are no application's.
      {kmsg(1, "INFO: task jbd2/sda1-8:312 blocked for more than 122 seconds."), std::nullopt},
      {kmsg(1, "INFO: task kworker/u8:2:91 blocked for more than 245 seconds."), std::nullopt},
      {kmsg(1, "INFO: task cpuhp/3:25 blocked for more than 120 seconds."), std::nullopt},
      {kmsg(1, "INFO: task rcu_sched:15 blocked for more than 120 seconds."), std::nullopt},
      {kmsg(1, "INFO: task kthreadd:2 blocked for more than 120 seconds."), std::nullopt},
      // The kernel writes unprintable bytes and the backslash as \xNN.
      {kmsg(1, "caf\\xc3\\xa9\\x09x\\x5cx41[5]: segfault at 0 ip 0 sp 0 error 4"), "caf\xc3\xa9\tx\\x41"},
      {kmsg(1, "a\\xzz\\x4[5]: segfault at 0 ip 0 sp 0 error 4"), "a\\xzz\\x4"},
      {kmsg(1, "\\xff\\xfe[5]: segfault at 0 ip 0 sp 0 error 4"), "\xef\xbf\xbd\xef\xbf\xbd"},
      // Names are cut to 255 bytes, never inside a character.
      {kmsg(1, std::string(300, 'n') + "[5]: segfault at 0"), std::string(255, 'n')},
      {kmsg(1, std::string(254, 'n') + "\\xc3\\xa9[5]: segfault at 0"), std::string(254, 'n')},
      {kmsg(1, std::string(252, 'n') + "\\xf0\\x9f\\x98\\x80[5]: segfault at 0"), std::string(252, 'n')},
      {kmsg(1, std::string(251, 'n') + "\\xf0\\x9f\\x98\\x80[5]: segfault at 0"),
       std::string(251, 'n') + "\xf0\x9f\x98\x80"},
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
  records += "4,82,82000,-;INFO: task mount.nfs:91 blocked for more than 245 seconds.";
  test::write_file(dir / "kmsg", records);
  const auto third = query_crash_events(*log, 80, 20).value();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].kind, CrashKind::hang);
  EXPECT_EQ(third[0].application, "mount.nfs");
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

// Journal files written by systemd-journal-remote from export-format text, trusted fields included.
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
  // The fields of a core dump entry as systemd-coredump writes it: from its service instance, under
  // the crashed process's user.
  static std::vector<std::string> coredump_fields(const std::string& exe, const std::string& comm,
                                                  const std::string& pid = "4242") {
    std::vector<std::string> fields = {"MESSAGE=Process " + pid + " (" + comm + ") of user 1000 dumped core.",
                                       "MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1",
                                       "COREDUMP_COMM=" + comm,
                                       "COREDUMP_PID=" + pid,
                                       "COREDUMP_UID=1000",
                                       "COREDUMP_SIGNAL=11",
                                       "_TRANSPORT=journal",
                                       "_UID=1000",
                                       "_GID=1000",
                                       "_COMM=systemd-coredum",
                                       "_EXE=/usr/lib/systemd/systemd-coredump",
                                       "_SYSTEMD_UNIT=systemd-coredump@0-" + pid + "-0.service",
                                       "_SYSTEMD_SLICE=system-systemd\\x2dcoredump.slice"};
    if (!exe.empty()) fields.push_back("COREDUMP_EXE=" + exe);
    return fields;
  }
  void coredump(const std::string& exe, const std::string& comm, std::string_view boot = kBoot) {
    entry(coredump_fields(exe, comm), boot);
  }
  void kernel(const std::string& message, int priority = 6, int facility = 0) {
    entry({"MESSAGE=" + message, "_TRANSPORT=kernel", "PRIORITY=" + std::to_string(priority),
           "SYSLOG_FACILITY=" + std::to_string(facility), "SYSLOG_IDENTIFIER=kernel"});
  }
  // Writes the journal of everything added so far into a fresh folder.
  std::unique_ptr<platform::EventLog> write_journal() {
    folder_ = dir_ / ("journal" + std::to_string(++journals_));
    fs::create_directories(folder_);
    written_ = 0;
    append_journal();
    return platform::os::make_journal_event_log(folder_, std::string(kBoot));
  }
  // Appends what was added since to the last journal written, as journald would.
  void append_journal() {
    test::write_file(dir_ / "entries.export", export_.substr(written_));
    written_ = export_.size();
    const std::string command = tool_ + " -o " + (folder_ / "x.journal").string() + " " +
                                (dir_ / "entries.export").string() + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  test::TempDir dir_;
  std::string tool_;
  std::string export_;
  std::size_t written_ = 0;
  fs::path folder_;
  int entries_ = 0;
  int journals_ = 0;
};

TEST_F(JournalEvents, CoreDumpsAndKernelCrashesAndHangsOfThisBootWithSequenceNumbers) {
  entry({"MESSAGE=Started Session 1.", "_TRANSPORT=journal", "PRIORITY=6"});                   // 1
  coredump("/usr/bin/gedit", "gedit");                                                       // 2
  coredump("/usr/bin/other", "other", kOtherBoot);                                           // 3
  coredump("", "noexe");                                                                     // 4
  kernel("INFO: task mount.nfs:1234 blocked for more than 120 seconds.", 3);                 // 5
  entry({"MESSAGE=INFO: task fake:1 blocked for more than 120 seconds.", "_TRANSPORT=syslog", "PRIORITY=3"});  // 6
  kernel("EXT4-fs error (device sda1): bad block", 3);                                       // 7
  coredump("/opt/my app/bin/tool\xff", "tool");                                              // 8
  kernel("a.out[777]: segfault at 0 ip 000055d1c0a0113d sp 00007ffd1b7a3f30 error 6 in a.out[55d1c0a01000+1000]");  // 9
  kernel("traps: worker[991] general protection fault ip:7f3a sp:7ffc error:0 in libc.so.6[7f3a+1000]");  // 10
  kernel("Out of memory: Killed process 3131 (java) total-vm:8123456kB, anon-rss:7000000kB", 3);  // 11
  kernel("INFO: task kworker/u8:2:91 blocked for more than 245 seconds.", 3);                // 12
  kernel("caf\xc3\xa9 \\x41[78]: segfault at 0 ip 0 sp 0 error 4");                          // 13: no escapes left
  auto log = write_journal();

  const auto events = query_crash_events(*log, 0, 100);
  ASSERT_TRUE(events) << events.error();
  struct Expected {
    std::uint64_t record_id;
    std::string application;
    CrashKind kind;
  };
  const std::vector<Expected> expected = {
      {2, "gedit", CrashKind::crash},         {4, "noexe", CrashKind::crash},
      {5, "mount.nfs", CrashKind::hang},      {8, "tool\xef\xbf\xbd", CrashKind::crash},
      {9, "a.out", CrashKind::crash},         {10, "worker", CrashKind::crash},
      {11, "java", CrashKind::crash},         {13, "caf\xc3\xa9 \\x41", CrashKind::crash},
  };
  ASSERT_EQ(events->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*events)[i].record_id, expected[i].record_id) << i;
    EXPECT_EQ((*events)[i].application, expected[i].application) << i;
    EXPECT_EQ((*events)[i].kind, expected[i].kind) << i;
  }
  EXPECT_EQ(latest_event_record_id(*log).value(), 13u);
  EXPECT_TRUE(query_crash_events(*log, 13, 100).value().empty());
}

// Only journald sets fields that start with "_": a user can write any other field, including the
// core-dump message id, but not make the entry come from systemd-coredump's service or the kernel.
TEST_F(JournalEvents, ForgedCrashEntriesDoNotCount) {
  const auto forged = [](std::vector<std::string> replaced) {
    auto fields = coredump_fields("/home/u/evil", "evil");
    for (const auto& r : replaced) {
      const auto key = r.substr(0, r.find('=') + 1);
      std::erase_if(fields, [&](const std::string& f) { return f.starts_with(key); });
      if (r.size() > key.size()) fields.push_back(r);
    }
    return fields;
  };
  // logger --journald from a user's session
  entry(forged({"_COMM=logger", "_EXE=/usr/bin/logger", "_SYSTEMD_UNIT=session-2.scope"}));
  // a user's program named like systemd-coredump, or systemd-coredump run by the user
  entry(forged({"_SYSTEMD_UNIT=user@1000.service"}));
  entry(forged({"_SYSTEMD_UNIT="}));
  // right service, another way in
  entry(forged({"_TRANSPORT=syslog"}));
  entry(forged({"_TRANSPORT=stdout"}));
  // right service, another program in it
  entry(forged({"_COMM=sh"}));
  entry(forged({"_SYSTEMD_UNIT=systemd-coredump.socket"}));
  entry(forged({"_SYSTEMD_UNIT=xsystemd-coredump@1.service"}));
  // a kernel-log line written by a program (root may write /dev/kmsg; journald keeps its facility)
  kernel("evil[5]: segfault at 0 ip 0 sp 0 error 4", 6, 1);
  kernel("INFO: task evil:5 blocked for more than 120 seconds.", 3, 3);
  coredump("/usr/bin/real", "real");  // the one entry that counts
  auto log = write_journal();
  const auto events = query_crash_events(*log, 0, 100).value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].application, "real");
  EXPECT_EQ(events[0].record_id, static_cast<std::uint64_t>(entries_));
}

TEST_F(JournalEvents, CrashReportedByTheKernelAndByACoreDumpCountsOnce) {
  kernel("a.out[4242]: segfault at 0 ip 0 sp 0 error 6 in a.out[5000+1000]");  // 1
  entry(coredump_fields("/tmp/a.out", "a.out", "4242"));                        // 2: the same crash
  entry(coredump_fields("/usr/bin/a.out", "a.out", "4243"));                    // 3: another process
  entry(coredump_fields("/usr/bin/other", "other", "4242"));                    // 4: another comm
  kernel("b[50]: segfault at 0 ip 0 sp 0 error 6");                              // 5
  auto log = write_journal();
  auto events = query_crash_events(*log, 0, 100).value();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].record_id, 1u);
  EXPECT_EQ(events[0].application, "a.out");
  EXPECT_EQ(events[1].record_id, 3u);
  EXPECT_EQ(events[2].record_id, 4u);
  EXPECT_EQ(events[3].record_id, 5u);
  // Read again from the same cursor (a tick that dropped its events), the answer is the same.
  EXPECT_EQ(query_crash_events(*log, 0, 100).value().size(), 4u);

  // The core dump of process 50 arrives by a later tick, after its kernel line was handed out.
  entry(coredump_fields("/usr/bin/b", "b", "50"));  // 6
  // An abort has no kernel line: its core dump counts.
  entry(coredump_fields("/usr/bin/c", "c", "60"));  // 7
  append_journal();
  events = query_crash_events(*log, 5, 100).value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].record_id, 7u);
  EXPECT_EQ(events[0].application, "c");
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

// Lines that do not count are passed over once: a later tick starts where the last one ended,
// and still finds what was written since, also behind a cursor it had already reached.
TEST_F(JournalEvents, LaterTicksReadOnlyWhatIsNew) {
  coredump("/usr/bin/first", "first");  // 1
  for (int i = 0; i < 50; ++i) kernel("usb 1-1: new high-speed USB device number " + std::to_string(i));  // 2..51
  auto log = write_journal();
  ASSERT_EQ(latest_event_record_id(*log).value(), 1u);
  EXPECT_TRUE(query_crash_events(*log, 1, 100).value().empty());

  kernel("late[9]: segfault at 0 ip 0 sp 0 error 4");  // 52
  append_journal();
  auto events = query_crash_events(*log, 1, 100).value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].record_id, 52u);
  EXPECT_EQ(events[0].application, "late");
  // A tick that did not take those events asks again from its older cursor and gets them again.
  EXPECT_EQ(query_crash_events(*log, 1, 100).value().size(), 1u);
  EXPECT_TRUE(query_crash_events(*log, 52, 100).value().empty());
}

// The tick asks for 100 events at most, and no name is longer than 255 bytes, however many
// entries and however long the names the journal holds.
TEST_F(JournalEvents, AtMostTheAskedCountAndShortNames) {
  for (int i = 0; i < 300; ++i) {
    coredump("/usr/bin/" + std::string(1000, static_cast<char>('a' + i % 26)), "long");
  }
  auto log = write_journal();
  const auto events = query_crash_events(*log, 0, 100).value();
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events.back().record_id, 100u);
  for (const auto& e : events) EXPECT_EQ(e.application.size(), 255u);
}

TEST_F(JournalEvents, FolderWithoutJournalsIsAnEmptyLog) {
  fs::create_directories(dir_ / "none");
  auto log = platform::os::make_journal_event_log(dir_ / "none", std::string(kBoot));
  EXPECT_EQ(latest_event_record_id(*log).value(), 0u);
}

}  // namespace
}  // namespace kvx::crashes
