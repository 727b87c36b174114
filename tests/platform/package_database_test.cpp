/*
 * Tests DpkgDatabase against scripted dpkg-query programs, a dpkg admin folder built in a
 * temporary folder, packages built with dpkg-deb and the machine's own dpkg, and checks
 * compare_debian_versions. record runs the query with -W and a format printing the status
 * abbreviation, a tab and the version, and turns the first line into a PackageRecord, no record,
 * or an error. manager_state reads dpkg's lock files and updates journal, file_version reads a
 * package's control version, and install_job and repair_job build commands that ask nothing.
 */
#include "platform/linux/package_database.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>

#include "platform/linux/package_version.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kvx::platform::os {
namespace {

namespace fs = std::filesystem;
using RecordStatus = PackageRecord::Status;

// A dpkg-query that records its arguments and answers as scripted.
fs::path fake_query(const test::TempDir& dir, const std::string& answer) {
  // The script writes each argument on its own line to "arguments" beside it, then runs the
  // scripted answer, so the test checks both how the query was called and how its output is read.
  const auto program = dir / "dpkg-query";
  test::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (dir / "arguments").string() + "\n" + answer + "\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

PackageRecord record_of(bool held, RecordStatus status, bool reinstall, std::string version) {
  return {.held = held, .status = status, .reinstall_required = reinstall, .version = std::move(version)};
}

TEST(DpkgDatabase, TheRecordIsSelectionStatusErrorFlagAndVersion) {
  // The three status characters are selection, status and error flag: "h" marks held and "R" sets
  // reinstall_required. The not-found answer, exit 1 with dpkg-query's message, has no record; an
  // unknown letter, a line without a tab or no output is unexpected; exit 2 is an error even after
  // a valid line, and a killed query is reported as such.
  const struct {
    std::string answer;
    Result<std::optional<PackageRecord>> record;
  } cases[] = {
      {"printf 'ii \\t0.5.3\\n'", record_of(false, RecordStatus::installed, false, "0.5.3")},
      {"printf 'hi \\t1:0.9.13~rc1-2\\n'", record_of(true, RecordStatus::installed, false, "1:0.9.13~rc1-2")},
      {"printf 'iHR\\t0.9.1\\n'", record_of(false, RecordStatus::half_installed, true, "0.9.1")},
      {"printf 'iF \\t0.9.2\\n'", record_of(false, RecordStatus::half_configured, false, "0.9.2")},
      {"printf 'iU \\t0.9.2\\n'", record_of(false, RecordStatus::unpacked, false, "0.9.2")},
      {"printf 'rc \\t0.9.2\\n'", record_of(false, RecordStatus::config_files, false, "0.9.2")},
      {"printf 'un \\t\\n'", record_of(false, RecordStatus::not_installed, false, "")},
      // One line per architecture: the first one's.
      {"printf 'ii \\t0.5.3\\nhi \\t0.5.3\\n'", record_of(false, RecordStatus::installed, false, "0.5.3")},
      {"echo 'dpkg-query: no packages found matching kestovane-agent' >&2; exit 1", std::nullopt},
      {"printf 'iX \\t0.5.3\\n'", fail("dpkg-query: unexpected output")},
      {"printf 'ii 0.5.3\\n'", fail("dpkg-query: unexpected output")},
      {"true", fail("dpkg-query: unexpected output")},
      {"echo 'ii \t0.5.3'; exit 2", fail("dpkg-query: exit status 2")},
      {"kill -9 $$", fail("dpkg-query: ended by a signal")},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    DpkgDatabase database({.query = fake_query(dir, c.answer)});
    EXPECT_EQ(database.record("kestovane-agent"), c.record) << c.answer;
    // Every call passes -W, the format and the package name.
    EXPECT_EQ(test::read_file(dir / "arguments"), "-W\n-f=${db:Status-Abbrev}\\t${Version}\\n\nkestovane-agent\n")
        << c.answer;
  }
  // A query program that does not exist gives the system's error prefixed with "dpkg-query: ".
  DpkgDatabase missing({.query = "/usr/bin/no-such-program-kvx"});
  EXPECT_EQ(missing.record("kestovane-agent").error(), "dpkg-query: No such file or directory (os error 2)");
}

TEST(DpkgDatabase, StateTextsAreDpkgsWords) {
  // state_text uses dpkg's hyphenated state names, the version after "at", and a note when
  // reinstall is required.
  EXPECT_EQ(record_of(false, RecordStatus::half_configured, false, "0.9.2").state_text(), "half-configured at 0.9.2");
  EXPECT_EQ(record_of(false, RecordStatus::half_installed, true, "0.9.1").state_text(),
            "half-installed at 0.9.1, reinstall required");
  EXPECT_EQ(record_of(false, RecordStatus::triggers_pending, false, "1").state_text(), "triggers-pending at 1");
}

// dpkg's folder with a journal entry or not, and its locks held by another process or not.
TEST(DpkgDatabase, TheManagerIsBusyWhileALockIsHeldAndInterruptedByAJournalNoneOwns) {
  using enum PackageManagerState;
  test::TempDir admin;
  DpkgDatabase database({.admin = admin.path()});
  // Without an updates folder the manager is idle, and a file named tmp.i there does not count as
  // a journal entry; an entry such as "0003" makes it interrupted.
  EXPECT_EQ(database.manager_state(), idle);  // no journal folder at all
  fs::create_directory(admin / "updates");
  test::write_file(admin / "updates" / "tmp.i", "");
  EXPECT_EQ(database.manager_state(), idle);
  for (const bool journal : {false, true}) {
    if (journal) test::write_file(admin / "updates" / "0003", "Package: kestovane-agent\n");
    const auto at_rest = journal ? interrupted : idle;
    EXPECT_EQ(database.manager_state(), at_rest);
    for (const char* lock : {"lock", "lock-frontend"}) {
      SCOPED_TRACE(std::string(lock) + (journal ? ", with a journal" : ""));
      // The lock file must exist before the child locks it.
      test::write_file(admin / lock, "");
      // fcntl's locks of another process, as apt and dpkg take them; a lock this process held would
      // not show.
      test::Child holder({"/usr/bin/python3", "-c",
                          "import fcntl, sys, time; f = open(sys.argv[1], 'w'); fcntl.lockf(f, fcntl.LOCK_EX); "
                          "open(sys.argv[2], 'w'); time.sleep(60)",
                          (admin / lock).string(), (admin / "held").string()},
                         {});
      // Polls for the sign for up to 30 seconds, as the child's start-up time is not fixed.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!fs::exists(admin / "held") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(fs::exists(admin / "held")) << "the lock was never taken";
      EXPECT_EQ(database.manager_state(), busy);
      // Killing the child releases its lock, so the state falls back to idle or interrupted as the
      // journal says; "held" is removed for the next round.
      holder.signal(SIGKILL);
      ASSERT_TRUE(holder.wait_for_exit(std::chrono::seconds(10)));
      fs::remove(admin / "held");
      EXPECT_EQ(database.manager_state(), at_rest);
    }
  }
  fs::remove_all(admin / "updates");
  // A regular file named updates makes the journal unreadable, and the error says so.
  test::write_file(admin / "updates", "");
  EXPECT_EQ(database.manager_state().error(), "dpkg journal: Not a directory (os error 20)");
}

TEST(DpkgDatabase, AFilesVersionIsItsControlVersion) {
  test::TempDir dir;
  fs::create_directories(dir / "tree" / "DEBIAN");
  test::write_file(dir / "tree" / "DEBIAN" / "control",
                   "Package: kestovane-agent\nVersion: 1:0.9.13~rc1\nArchitecture: all\nMaintainer: k <k@example.org>\n"
                   "Description: a test package\n");
  fs::create_directory(dir / "packages");
  const auto package = dir / "packages" / "pending.deb";
  // The package is built from a minimal control file, so its version is known to be
  // "1:0.9.13~rc1".
  const auto built = test::run_program({"/usr/bin/dpkg-deb", "--build", (dir / "tree").string(), package.string()});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  // dpkg-deb unpacks the control member in the package's own folder, whatever TMPDIR says.
  ASSERT_EQ(::setenv("TMPDIR", (dir / "no-such-folder").c_str(), 1), 0);
  DpkgDatabase database;
  EXPECT_EQ(database.file_version(package), "1:0.9.13~rc1");
  test::write_file(dir / "packages" / "other.deb", "not a package");
  // A file that is not a package makes dpkg-deb fail, and its exit status is reported.
  EXPECT_EQ(database.file_version(dir / "packages" / "other.deb").error(), "dpkg-deb: exit status 2");
  ::unsetenv("TMPDIR");
  // Nothing of the unpacking is left beside the package.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir / "packages")) left.push_back(entry.path().filename().string());
  // Sorted, since directory order is unspecified.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other.deb", "pending.deb"}));
}

TEST(DpkgDatabase, InstallAndRepairCommandsAskNothing) {
  const DpkgDatabase database;
  const auto install = database.install_job("/var/lib/Kestovane/updates/pending.deb");
  // The install runs apt-get with -y, no removals, a lock time-out, and the options that take the
  // default or keep the old configuration file without asking, with the non-interactive front end
  // set in the environment.
  EXPECT_EQ(install.command,
            (std::vector<std::string>{"/usr/bin/apt-get", "install", "-y", "--no-remove", "-o", "DPkg::Lock::Timeout=180",
                                      "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
                                      "/var/lib/Kestovane/updates/pending.deb"}));
  EXPECT_EQ(install.environment, std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive"});
  const auto repair = database.repair_job();
  // Repair configures all pending packages with the same configuration-file options.
  EXPECT_EQ(repair.command,
            (std::vector<std::string>{"/usr/bin/dpkg", "--force-confdef", "--force-confold", "--configure", "-a"}));
  EXPECT_EQ(repair.environment, std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive"});
}

// This machine's own dpkg: a package it has never heard of has no record; dpkg itself is installed.
TEST(DpkgDatabase, TheSystemsRecord) {
  // A package unknown to dpkg gives an empty optional, not an error; dpkg's own record must be
  // complete and not held.
  EXPECT_EQ(package_database().record("kvx-no-such-package"), std::nullopt);
  auto dpkg = package_database().record("dpkg");
  ASSERT_TRUE(dpkg && *dpkg) << (dpkg ? "no record" : dpkg.error());
  EXPECT_TRUE((*dpkg)->complete());
  EXPECT_FALSE((*dpkg)->held);
}

TEST(DebianVersionOrder, EpochUpstreamAndRevision) {
  const struct {
    const char* a;
    const char* b;
    std::strong_ordering order;
  } cases[] = {
      {"0.9.12", "0.9.12", std::strong_ordering::equal},
      {"0.9.12", "0.9.9", std::strong_ordering::greater},
      {"0.9.012", "0.9.12", std::strong_ordering::equal},
      {"0:0.9.12", "0.9.12", std::strong_ordering::equal},
      {"0.9.12~rc1", "0.9.12", std::strong_ordering::less},
      {"0.9.12~rc1", "0.9.12~rc2", std::strong_ordering::less},
      {"0.9.12~~", "0.9.12~", std::strong_ordering::less},
      {"1:0.9.13", "0.9.14", std::strong_ordering::greater},
      {"10:0.1", "9:5.0", std::strong_ordering::greater},
      {"0.9.12-1", "0.9.12", std::strong_ordering::greater},
      {"0.9.12-0", "0.9.12", std::strong_ordering::equal},
      {"0.9.12-2", "0.9.12-10", std::strong_ordering::less},
      {"1.0a", "1.0", std::strong_ordering::greater},
      {"1.0a", "1.0+", std::strong_ordering::less},  // letters before other characters
      {"1.0+b1", "1.0.1", std::strong_ordering::less},
      {"1.2-3-4", "1.2-3-5", std::strong_ordering::less},  // the revision follows the last hyphen
      {"", "0", std::strong_ordering::equal},
  };
  // Epochs compare first ("1:0.9.13" beats "0.9.14"), numbers by value ("012" equals "12"), "~"
  // sorts before anything, even the end, letters before other characters, the revision follows the
  // last hyphen, and a missing epoch or revision equals 0.
  for (const auto& c : cases) {
    EXPECT_EQ(compare_debian_versions(c.a, c.b), c.order) << c.a << " " << c.b;
    // Swapping the arguments must reverse the order, which 0 <=> order gives.
    EXPECT_EQ(compare_debian_versions(c.b, c.a), 0 <=> c.order) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace kvx::platform::os
