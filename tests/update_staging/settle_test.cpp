/*
 * Tests settle_installations, which looks at what the last installer or repair job left behind
 * before the service goes on with its turn. Each test sets answers on the fake launcher, package
 * database, clock and sleeper, writes an attempts record and sometimes an install.log run or a
 * staged package, then calls settle() and checks the returned Settlement, the jobs started, the
 * lines of update.log and errors.log and the attempts record afterwards. The record's last word
 * carries the state between calls: "pending" or "again" means an outcome is still to be said, and
 * "logged" means it has been, so a second settle() says nothing more. Repairs and re-installations
 * are jobs on the fake launcher, waited for on the fake clock.
 */
#include "update_staging/settle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings/build_settings.h"
#include "integrity/file_signature.h"
#include "support/code_signing.h"
#include "support/fake_clock.h"
#include "support/fake_launcher.h"
#include "support/fake_package_database.h"
#include "support/temp_dir.h"

namespace kvx::update_staging {

// gtest finds this printer through the Settlement's namespace, so a failed EXPECT_EQ shows the
// state's name and its reason instead of raw bytes. The array must list the names in the order of
// Settlement::State's enumerators, since the state's integer value indexes it.
void PrintTo(const Settlement& settlement, std::ostream* out) {
  static constexpr const char* kStates[] = {"settled", "deferred", "unusable"};
  *out << kStates[static_cast<int>(settlement.state)];
  // The reason is printed only for a deferral that has one, e.g. "deferred (the package manager is
  // in use)".
  if (!settlement.deferred_because.empty()) *out << " (" << settlement.deferred_because << ")";
}

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using RecordStatus = platform::PackageRecord::Status;
using ManagerState = platform::PackageManagerState;
using test::read_file;
using test::write_file;

// An install.log run cut short in its unpack: a progress display ending in a carriage return and
// an "Unpacking" line with no newline. last_run_ending finds no error line in such a run, so it
// reads as interrupted.
const std::string kInterruptedRun =
    "== 2026-12-11T14:30:00Z install 0.5.4\n(Reading database ... 100%\rUnpacking kestovane-agent (0.5.4) over (0.5.3) ...";
// A run whose postinst failed; the first "dpkg: error" line joined with its indented continuation
// is the error the outcome repeats.
const std::string kFailedConfigure =
    "== 2026-12-11T14:30:00Z install 0.5.4\nSetting up kestovane-agent (0.5.4) ...\n"
    "dpkg: error processing package kestovane-agent (--configure):\n"
    " installed kestovane-agent package post-installation script subprocess returned error exit status 1\n"
    "E: Sub-process /usr/bin/dpkg returned an error code (1)\n";

// A default Settlement, which these tests use as the settled outcome with no reason.
const Settlement kSettled{};
// The outcome when the package manager is left in a state in which no release may be handed over.
const Settlement kUnusable{.state = Settlement::State::unusable, .deferred_because = {}};
Settlement deferred(std::string because) {
  return {.state = Settlement::State::deferred, .deferred_because = std::move(because)};
}
// The reason returned while a job with the installer's name prefix is still running.
const Settlement kInstallerRuns = deferred("an installation is still running");

class SettleTest : public ::testing::Test {
 protected:
  // settle_installations writes its logs into logs_ and reads the attempts record and staged files
  // from updates_, so both must exist first.
  SettleTest() {
    fs::create_directories(logs_);
    fs::create_directories(updates_);
  }

  // Built afresh on each call, so a change a test makes to a fake between two calls is seen by the
  // next.
  Settlement settle() {
    // The real disk files and signer checks are used, so a staged package re-installed after an
    // interrupted unpack is checked exactly as a download is.
    Installer installer{.files = disk_package_files(),
                        .signer_organization = integrity::package_signer_organization,
                        .expected_organization = std::string(build_settings::signer_organization()),
                        .launcher = launcher_,
                        .packages = packages_,
                        .clock = clock_,
                        .sleeper = sleeper_,
                        .stopping = &stopping_};
    // stopping points at stopping_, which a test can set from the sleeper's hook to end a wait at
    // once.
    return settle_installations(updates_, logs_, installer);
  }

  // The lines of a log file without their time text where they have one.
  std::vector<std::string> lines(const char* name) const {
    std::vector<std::string> found;
    if (!fs::exists(logs_ / name)) return found;
    const auto text = read_file(logs_ / name);
    // Only lines ended by '\n' are collected; a trailing partial line is left out.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      auto line = text.substr(start, end - start);
      // update.log lines begin with a time text and a space, so everything up to the first space
      // is cut; other logs keep their lines whole.
      if (std::string_view(name) == "update.log") line = line.substr(line.find(' ') + 1);
      found.push_back(line);
    }
    return found;
  }
  // The record reads "version count last-run-seconds word"; read without an existence check, so
  // only call it after the record was written.
  std::string attempts() const { return read_file(updates_ / "attempts"); }

  // A staged package of the floor's version, signed as a release is.
  void stage(const std::string& version) {
    // Signed with the test PKI's "signer" leaf so the re-check of a staged package passes its
    // signature step.
    write_file(updates_ / "pending.msi", test::unsigned_package("package bytes"));
    test::sign_files("signer", {updates_ / "pending.msi"});
    // pending.deb is the installer's name for the same file; a write through either name changes
    // both.
    fs::create_hard_link(updates_ / "pending.msi", updates_ / "pending.deb");
    // The rollback floor names the release the staged package belongs to.
    write_file(updates_ / "last_accepted", version);
    // The fake then reports the package's own version as the floor's, so the version re-check
    // passes unless a test overrides it.
    packages_.file_version_answer = version;
  }

  test::TempDir dir_;
  fs::path logs_ = dir_ / "logs";
  fs::path updates_ = dir_ / "updates";
  test::FakeClock clock_;  // 2026-12-11T14:40:00Z
  test::FakeSleeper sleeper_{clock_};
  test::FakeLauncher launcher_;
  test::FakePackageDatabase packages_;
  // Read by the repair wait between looks; set from the sleeper's hook to test a stop.
  std::atomic<bool> stopping_ = false;
};

TEST_F(SettleTest, NothingLeftBehindAsksNothingMore) {
  // The record is at the version the attempts record names, and that outcome is already logged, so
  // nothing is pending.
  packages_.answer = test::package_record("0.5.3");
  write_file(updates_ / "attempts", "0.5.3 1 1797000000 logged");
  EXPECT_EQ(settle(), kSettled);
  // Not even the running-installer check is asked when no outcome is pending.
  EXPECT_THAT(launcher_.asked, IsEmpty());
  EXPECT_TRUE(launcher_.jobs.empty());
  // Nothing to say, so update.log is not even created.
  EXPECT_FALSE(fs::exists(logs_ / "update.log"));
}

// The installer's postinst restarts the service before the installer's job has ended: the outcome
// is left for a later look, which the service takes at its next delivery turn.
TEST_F(SettleTest, WhileAnInstallerRunsNothingIsRepairedOrReported) {
  packages_.answer = test::package_record("0.5.4");
  // The record already shows 0.5.4, but while the installer runs its postinst may not have ended,
  // so nothing is judged.
  write_file(updates_ / "attempts", "0.5.4 1 1797000000 pending");
  bool running = true;
  launcher_.running = [&](std::string_view) -> Result<bool> { return running; };
  EXPECT_EQ(settle(), kInstallerRuns);
  // Only the installer's job name prefix is looked up; no repair is considered.
  EXPECT_THAT(launcher_.asked, ElementsAre("kestovane-update-"));
  EXPECT_TRUE(launcher_.jobs.empty());
  EXPECT_FALSE(fs::exists(logs_ / "update.log"));
  // The pending record is left untouched so the next settle still reads the outcome.
  EXPECT_EQ(attempts(), "0.5.4 1 1797000000 pending");

  running = false;
  // With the job gone the outcome is read and said once; the record turns to "logged".
  EXPECT_EQ(settle(), kSettled);
  EXPECT_THAT(lines("update.log"), ElementsAre("update 0.5.4 installed"));
}

TEST_F(SettleTest, TheLastRunsOutcomeIsReadFromThePackageManagerOnce) {
  // Each case gives the package record after the run, the install.log left by it, the single line
  // expected, and whether it is a failure that also goes to errors.log.
  const struct {
    platform::PackageRecord record;
    std::string log;
    std::string line;
    bool failure;
  } cases[] = {
      {test::package_record("0.5.4"), "", "update 0.5.4 installed", false},
      {test::package_record("0:0.5.4"), "", "update 0.5.4 installed", false},
      {test::package_record("0.5.4", RecordStatus::half_configured), kFailedConfigure,
       "update 0.5.4 not installed: kestovane-agent is half-configured at 0.5.4; the installer's last error: dpkg: "
       "error processing package kestovane-agent (--configure): installed kestovane-agent package post-installation "
       "script subprocess returned error exit status 1",
       true},
      {test::package_record("0.5.3"),
       "== t install 0.5.4\nE: Unable to correct problems, you have held broken packages.\n",
       "update 0.5.4 not installed: kestovane-agent is installed at 0.5.3; the installer's last error: E: Unable to "
       "correct problems, you have held broken packages.",
       true},
  };
  // Every case starts from a pending record for 0.5.4 and no update or error log.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove(logs_ / "update.log");
    fs::remove(logs_ / "errors.log");
    write_file(logs_ / "install.log", c.log);
    write_file(updates_ / "attempts", "0.5.4 1 1797000000 pending");
    packages_.answer = c.record;
    EXPECT_EQ(settle(), kSettled);
    EXPECT_THAT(lines("update.log"), ElementsAre(c.line));
    // Failures are written to both logs, the error log without the time text; a success only to
    // update.log.
    if (c.failure) {
      EXPECT_THAT(lines("errors.log"), ElementsAre(c.line));
    } else {
      EXPECT_FALSE(fs::exists(logs_ / "errors.log"));
    }
    // Only the word changes from pending to logged; the count and time of the run stay.
    EXPECT_EQ(attempts(), "0.5.4 1 1797000000 logged");
    // Said once.
    settle();
    // The second settle finds the record logged and writes no new line.
    EXPECT_THAT(lines("update.log"), ElementsAre(c.line));
  }
  // Reading an outcome never starts a job in any case.
  EXPECT_TRUE(launcher_.jobs.empty());
}

// The repair is a job like the installer, waited for on the agent's clock.
TEST_F(SettleTest, AnInterruptedPackageManagerIsRepairedAndWaitedFor) {
  // Captured by reference, so the fake's answers follow the test's variable as the running hook
  // changes it.
  auto state = ManagerState::interrupted;
  packages_.state_answer = [&] { return Result<ManagerState>(state); };
  packages_.answer = test::package_record("0.5.3");
  int looks = 0;
  // Any prefix other than the repair job's answers false, so no installer counts as running.
  launcher_.running = [&](std::string_view prefix) -> Result<bool> {
    if (prefix != kRepairJob) return false;
    // Running for the first three looks, then done.
    if (++looks == 4) state = ManagerState::idle;
    return looks < 4;
  };
  EXPECT_EQ(settle(), kSettled);
  ASSERT_EQ(launcher_.jobs.size(), 1u);
  EXPECT_EQ(launcher_.jobs[0].name, "kestovane-update-repair");
  // The repair is dpkg's configure of every unpacked package.
  EXPECT_THAT(launcher_.jobs[0].command, ElementsAre("/usr/bin/dpkg", "--configure", "-a"));
  // The repair writes into the same install.log as the installer, so its error lines can be read
  // the same way.
  EXPECT_EQ(launcher_.jobs[0].log, logs_ / "install.log");
  EXPECT_EQ(sleeper_.sleeps, 3);
  EXPECT_THAT(lines("update.log"), ElementsAre("repairing an interrupted package installation", "repair done"));
  // A "repair" mark with the fake clock's time is written before the job's output, which the fake
  // launcher appends.
  EXPECT_THAT(lines("install.log"), ElementsAre("== 2026-12-11T14:40:00Z repair", "E: written by the new run"));

  // Another program's dpkg repaired where the agent runs without its package installed.
  for (const auto status : {RecordStatus::not_installed, RecordStatus::config_files}) {
    fs::remove(logs_ / "update.log");
    state = ManagerState::interrupted;
    // The job is never seen running; starting it makes the manager idle, so the first look finds
    // the repair done.
    launcher_.running = [](std::string_view) -> Result<bool> { return false; };
    launcher_.on_start = [&](const platform::Job&) { state = ManagerState::idle; };
    packages_.answer = test::package_record("0.5.3", status);
    EXPECT_EQ(settle(), kSettled);
    EXPECT_THAT(lines("update.log"), ElementsAre("repairing an interrupted package installation", "repair done"));
  }
  // A repair that ends with the manager idle is no error.
  EXPECT_FALSE(fs::exists(logs_ / "errors.log"));
}

TEST_F(SettleTest, ARepairIsWaitedForWithinItsBoundAndAStop) {
  // The manager stays interrupted and the repair job never ends.
  packages_.state_answer = [] { return Result<ManagerState>(ManagerState::interrupted); };
  packages_.answer = test::package_record("0.5.4", RecordStatus::half_configured);
  write_file(updates_ / "attempts", "0.5.4 1 1797000000 pending");
  // Only the repair job is ever running, so the installer check passes and the repair is waited
  // for.
  launcher_.running = [](std::string_view prefix) -> Result<bool> { return prefix == kRepairJob; };
  const auto start = clock_.monotonic();
  EXPECT_EQ(settle(), deferred("the repair is still running"));
  // The wait stops at kRepairWait on the fake clock; with 300 sleeps and a log line saying 300 s,
  // each look is one second apart.
  EXPECT_EQ(clock_.monotonic() - start, kRepairWait);
  EXPECT_EQ(sleeper_.sleeps, 300);
  EXPECT_THAT(lines("update.log"),
              ElementsAre("repairing an interrupted package installation", "repair still running after 300 s"));
  // Nothing more is done meanwhile: the outcome waits for the repair's end.
  EXPECT_EQ(attempts(), "0.5.4 1 1797000000 pending");

  // A stop ends the wait at once.
  fs::remove(logs_ / "update.log");
  sleeper_.sleeps = 0;
  // The first sleep sets the stop flag, so the loop checks it and leaves after exactly one sleep.
  sleeper_.on_sleep = [&] { stopping_ = true; };
  EXPECT_EQ(settle(), deferred("the repair is still running"));
  EXPECT_EQ(sleeper_.sleeps, 1);
  // A stopped wait writes no "still running" line.
  EXPECT_THAT(lines("update.log"), ElementsAre("repairing an interrupted package installation"));
}

// A package manager the repair leaves interrupted is an error, and no release is handed over.
TEST_F(SettleTest, ARepairThatLeavesThePackageManagerInterruptedIsAnError) {
  packages_.state_answer = [] { return Result<ManagerState>(ManagerState::interrupted); };
  packages_.answer = test::package_record("0.5.3");
  // The fake job's output becomes the last error of the repair run in install.log.
  launcher_.output = "dpkg: error: dpkg frontend lock was locked by another process with pid 7\n";
  // The repair job ran and ended, but the manager still reports interrupted, so the state is
  // unusable.
  EXPECT_EQ(settle(), kUnusable);
  const std::string failure =
      "repair failed: the package manager is still interrupted; the installer's last error: dpkg: error: dpkg frontend "
      "lock was locked by another process with pid 7";
  EXPECT_THAT(lines("update.log"), ElementsAre("repairing an interrupted package installation", failure));
  // The failure goes to errors.log too, without its time text.
  EXPECT_THAT(lines("errors.log"), ElementsAre(failure));

  fs::remove(logs_ / "update.log");
  // A job that cannot be started is unusable as well, with the launcher's error in the line.
  launcher_.failure = "systemd-run: exit status 1";
  EXPECT_EQ(settle(), kUnusable);
  EXPECT_THAT(lines("update.log"), ElementsAre("repairing an interrupted package installation",
                                               "repair not started: systemd-run: exit status 1"));
}

// The package manager usable again but the agent's package unfinished (its configuration failed
// in the repair too): said at error priority once, by the run's outcome where one is pending, and
// left to the paced retry of its release.
TEST_F(SettleTest, ARepairThatLeavesThePackageUnfinishedIsSaidOnceAndLeftToTheRetry) {
  // The dpkg error line the repair job writes into install.log in both cases.
  const std::string configure_error = "dpkg: error processing package kestovane-agent (--configure):";
  const struct {
    ManagerState before;
    RecordStatus before_status;
    const char* attempts;
    std::vector<std::string> update_log;
    std::vector<std::string> errors_log;
  } cases[] = {
      {ManagerState::idle, RecordStatus::unpacked, "0.5.4 1 1797000000 pending",
       {"repairing an interrupted package installation",
        "repair failed: kestovane-agent is half-configured at 0.5.4; the installer's last error: " + configure_error,
        "update 0.5.4 not installed: kestovane-agent is half-configured at 0.5.4; the installer's last error: " +
            configure_error},
       {"update 0.5.4 not installed: kestovane-agent is half-configured at 0.5.4; the installer's last error: " +
        configure_error}},
      {ManagerState::interrupted, RecordStatus::half_configured, "0.5.4 1 1797000000 logged",
       {"repairing an interrupted package installation",
        "repair failed: kestovane-agent is half-configured at 0.5.4; the installer's last error: " + configure_error},
       {"repair failed: kestovane-agent is half-configured at 0.5.4; the installer's last error: " + configure_error}},
  };
  launcher_.output = configure_error + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts);
    fs::remove(logs_ / "update.log");
    fs::remove(logs_ / "errors.log");
    // Jobs are cleared so the count below is per case.
    launcher_.jobs.clear();
    auto state = c.before;
    packages_.state_answer = [&] { return Result<ManagerState>(state); };
    packages_.answer = test::package_record("0.5.4", c.before_status);
    // The repair leaves the manager idle and the package half-configured in both cases.
    launcher_.on_start = [&](const platform::Job&) {
      state = ManagerState::idle;
      packages_.answer = test::package_record("0.5.4", RecordStatus::half_configured);
    };
    write_file(updates_ / "attempts", c.attempts);
    EXPECT_EQ(settle(), kSettled);
    EXPECT_EQ(launcher_.jobs.size(), 1u);
    EXPECT_THAT(lines("update.log"), ::testing::ElementsAreArray(c.update_log));
    EXPECT_THAT(lines("errors.log"), ::testing::ElementsAreArray(c.errors_log));
    // The pending outcome is said as part of the repair's result, so the record ends logged either
    // way.
    EXPECT_EQ(attempts(), "0.5.4 1 1797000000 logged");
    // Not repaired again: a failed configuration fails again.
    EXPECT_EQ(settle(), kSettled);
    EXPECT_EQ(launcher_.jobs.size(), 1u);
  }
}

// The agent's last run unpacked its package and stopped short of configuring it (its status
// database could not be written), and left no journal: the repair configures it, and the run's
// outcome is read after it. Left so by another program's run, it is that program's to finish.
TEST_F(SettleTest, AnUnpackedPackageIsConfiguredByTheRepair) {
  // Both statuses mean unpacked but not configured; with an outcome pending the repair runs even
  // though the manager itself is not reported interrupted.
  for (const auto status : {RecordStatus::unpacked, RecordStatus::triggers_pending}) {
    packages_.answer = test::package_record("0.5.4", status);
    SCOPED_TRACE(packages_.answer.value()->state_text());
    fs::remove(logs_ / "update.log");
    launcher_.jobs.clear();
    // The repair configures the package, so the outcome read after it is a success.
    launcher_.on_start = [&](const platform::Job&) { packages_.answer = test::package_record("0.5.4"); };
    write_file(updates_ / "attempts", "0.5.4 1 1797000000 pending");
    EXPECT_EQ(settle(), kSettled);
    ASSERT_EQ(launcher_.jobs.size(), 1u);
    EXPECT_EQ(launcher_.jobs[0].name, kRepairJob);
    EXPECT_THAT(lines("update.log"), ElementsAre("repairing an interrupted package installation", "repair done",
                                                 "update 0.5.4 installed"));
  }
  // The loop's last settle left the record logged, so the unpacked package below is no run of the
  // agent's to finish.
  fs::remove(logs_ / "update.log");
  launcher_.jobs.clear();
  packages_.answer = test::package_record("0.5.4", RecordStatus::unpacked);
  EXPECT_EQ(settle(), kSettled);
  EXPECT_TRUE(launcher_.jobs.empty());
  EXPECT_FALSE(fs::exists(logs_ / "update.log"));
}

// Another program holds the package manager's locks: what it changes is not judged, nor repaired,
// until it has ended; after a repair whose run found the lock taken, that repair is tried again.
TEST_F(SettleTest, WhileAnotherProgramUsesThePackageManagerNothingIsJudged) {
  // Busy means another program holds the locks; checked before the record is judged, so even a
  // half-installed package with a staged package is left alone.
  packages_.state_answer = [] { return Result<ManagerState>(ManagerState::busy); };
  packages_.answer = test::package_record("0.5.3", RecordStatus::half_installed, true);
  write_file(updates_ / "attempts", "0.5.4 1 1797000000 pending");
  stage("0.5.4");
  EXPECT_EQ(settle(), deferred("the package manager is in use"));
  EXPECT_TRUE(launcher_.jobs.empty());
  EXPECT_FALSE(fs::exists(logs_ / "update.log"));
  // Nothing is logged or counted while the manager is busy.
  EXPECT_EQ(attempts(), "0.5.4 1 1797000000 pending");
  // With nothing of the agent's left to settle, its installer may wait for the lock.
  packages_.answer = test::package_record("0.5.4");
  write_file(updates_ / "attempts", "0.5.4 1 1797000000 logged");
  // With the record logged and the package installed nothing needs the manager, so a busy manager
  // does not defer the turn.
  EXPECT_EQ(settle(), kSettled);

  auto state = ManagerState::interrupted;
  packages_.state_answer = [&] { return Result<ManagerState>(state); };
  // Starting the repair makes the manager busy, as when the repair's dpkg finds the lock taken.
  launcher_.on_start = [&](const platform::Job&) { state = ManagerState::busy; };
  EXPECT_EQ(settle(), deferred("the package manager is in use"));
  EXPECT_THAT(lines("update.log"), ElementsAre("repairing an interrupted package installation"));
  // A repair that found the lock taken is neither done nor failed, so no result line and no error
  // is written; the next turn repairs again.
  EXPECT_FALSE(fs::exists(logs_ / "errors.log"));
}

// An unpack cut short leaves the agent's package half replaced, which only a new installation
// mends: the staged package of the floor's version, checked again, is installed at once.
TEST_F(SettleTest, AHalfReplacedPackageIsInstalledAgainFromTheStagedPackage) {
  auto state = ManagerState::interrupted;
  packages_.state_answer = [&] { return Result<ManagerState>(state); };
  launcher_.on_start = [&](const platform::Job& job) {
    // Only the repair makes the manager idle; the installer job that follows changes nothing.
    if (job.name == kRepairJob) state = ManagerState::idle;
  };
  // The third argument marks the record as requiring reinstall.
  packages_.answer = test::package_record("0.5.3", RecordStatus::half_installed, true);
  write_file(logs_ / "install.log", kInterruptedRun + "\n");
  write_file(updates_ / "attempts", "0.5.4 1 1797000000 pending");
  stage("0.5.4");
  // The re-installation was just started, so the settle defers like one that finds an installer
  // running.
  EXPECT_EQ(settle(), kInstallerRuns);
  ASSERT_EQ(launcher_.jobs.size(), 2u);
  EXPECT_EQ(launcher_.jobs[1].name, "kestovane-update-0.5.4");
  // The installer is handed pending.deb by its absolute path, as for a first run.
  EXPECT_THAT(launcher_.jobs[1].command, ElementsAre("/usr/bin/apt-get", "install", (updates_ / "pending.deb").string()));
  EXPECT_THAT(lines("update.log"), ElementsAre("repairing an interrupted package installation", "repair done",
                                               "installing 0.5.4 again: its installation was interrupted"));
  // It counts as a run; its outcome is read once it has ended.
  EXPECT_EQ(attempts(), "0.5.4 2 1797000000 again");
  // The staged package's own version is read again before the handover.
  EXPECT_THAT(packages_.versions_read, ElementsAre(updates_ / "pending.deb"));

  // Should that run leave the package half replaced too, it is said, and not run once more: the
  // release check's paced retry takes over.
  fs::remove(logs_ / "update.log");
  // The second run also ends in an interrupted unpack, now with apt's error line as the run's last
  // error.
  write_file(logs_ / "install.log", kInterruptedRun + "\nE: Sub-process /usr/bin/dpkg returned an error code (1)\n");
  EXPECT_EQ(settle(), kSettled);
  const std::string failure =
      "update 0.5.4 not installed: kestovane-agent is half-installed at 0.5.3, reinstall required; the installer's last error: E: "
      "Sub-process /usr/bin/dpkg returned an error code (1)";
  EXPECT_THAT(lines("update.log"), ElementsAre(failure));
  EXPECT_THAT(lines("errors.log"), ElementsAre(failure));
  // The "again" record turns to "logged" with its count of 2, leaving the retry to the release
  // check's pacing.
  EXPECT_EQ(attempts(), "0.5.4 2 1797000000 logged");
  EXPECT_EQ(settle(), kSettled);
  // No third job: a re-installation is tried once per release run.
  EXPECT_EQ(launcher_.jobs.size(), 2u);
  EXPECT_THAT(lines("update.log"), ElementsAre(failure));
}

// The run again could not start: said at error priority, once.
TEST_F(SettleTest, AHalfReplacedPackageWhoseInstallerDoesNotStartIsAnError) {
  // No manager state is set, so no repair precedes the re-installation.
  packages_.answer = test::package_record("0.5.3", RecordStatus::half_installed, true);
  write_file(updates_ / "attempts", "0.5.4 1 1797000000 pending");
  stage("0.5.4");
  launcher_.failure = "systemd-run: exit status 1";
  EXPECT_EQ(settle(), kSettled);
  // A start failure is the run's outcome, said at once in both logs.
  const std::string failure = "update 0.5.4 not installed: systemd-run: exit status 1";
  EXPECT_THAT(lines("update.log"), ElementsAre("installing 0.5.4 again: its installation was interrupted", failure));
  EXPECT_THAT(lines("errors.log"), ElementsAre(failure));
  // It still counts as a run, and its outcome is already said.
  EXPECT_EQ(attempts(), "0.5.4 2 1797000000 logged");
}

TEST_F(SettleTest, AHalfReplacedPackageWithoutAGoodStagedPackageIsAnError) {
  packages_.answer = test::package_record("0.5.3", RecordStatus::half_installed, true);
  const struct {
    std::function<void()> prepare;
    std::string line;
  } cases[] = {
      {[] {}, "package kestovane-agent needs to be installed again, and no staged package is left"},
      {[&] {
         stage("0.5.4");
         // The staged package reports another version than the floor's.
         packages_.file_version_answer = std::string("0.5.5");
       },
       "update 0.5.4 not installed again: package version 0.5.5, not 0.5.4"},
      {[&] {
         stage("0.5.4");
         // Writing through pending.deb changes the staged bytes, so its signature no longer
         // checks.
         write_file(updates_ / "pending.deb", "changed");
       },
       "update 0.5.4 not installed again: " + (updates_ / "pending.deb").string() + ": signature not valid (0x800b0100)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove(logs_ / "update.log");
    fs::remove(logs_ / "errors.log");
    write_file(updates_ / "attempts", "0.5.4 1 1797000000 pending");
    c.prepare();
    EXPECT_EQ(settle(), kSettled);
    EXPECT_THAT(lines("update.log"), ElementsAre(c.line));
    EXPECT_THAT(lines("errors.log"), ElementsAre(c.line));
    // No re-installation was counted, so the count stays at 1 and only the word changes.
    EXPECT_EQ(attempts(), "0.5.4 1 1797000000 logged");
    // Each case starts without staged files.
    fs::remove(updates_ / "pending.msi");
    fs::remove(updates_ / "pending.deb");
  }
  // No job was started in any case.
  EXPECT_TRUE(launcher_.jobs.empty());
}

}  // namespace
}  // namespace kvx::update_staging
