/*
 * Checks the Linux job launcher and the child-process helper by running real programs. The
 * launcher tests replace systemd-run and systemctl with small shell scripts built by fake_program.
 * Each script records its arguments to a side file and then does what its case scripts, so a test
 * can check both the arguments the launcher passed and how it reads an exit status, an error
 * message or a signal. The run_for_output tests run /bin/sh directly and check captured output,
 * exit codes, environment entries, inherited descriptors and the output bound.
 */
#include "platform/linux/process_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace kvx::platform {
namespace {

namespace fs = std::filesystem;

// A program of the test's that records its arguments and answers as scripted.
fs::path fake_program(const test::TempDir& dir, const std::string& name, const std::string& answer) {
  const auto program = dir / name;
  // The script writes each argument on its own line to <name>.arguments beside it, so a test can
  // compare the exact argument list. The scripted answer runs only after that, so even a script
  // that exits non-zero or kills itself has already recorded its arguments.
  test::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (dir / (name + ".arguments")).string() + "\n" +
                                answer + "\n");
  // owner_all (0700) makes the script executable by the test's user; without it the launcher could
  // not start it.
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// One job shared by the launcher tests. Its name becomes the unit name, and its log path appears
// twice in the expected command, once for standard output and once for standard error.
const Job kJob{.name = "kestovane-update-0.6.1",
               .command = {"/usr/bin/apt-get", "install", "/var/lib/Kestovane/updates/pending.deb"},
               .environment = {"DEBIAN_FRONTEND=noninteractive"},
               .log = "/var/lib/Kestovane/logs/install.log"};

TEST(SystemdLauncher, AJobIsATransientUnitThatAShutdownWaitsFor) {
  // The expected vector fixes the order of the command: unit name and --collect, then the two stop
  // properties, then one --setenv per environment entry, then both output streams appended to the
  // log, and finally the job's own command unchanged.
  EXPECT_EQ(os::SystemdLauncher().command(kJob),
            (std::vector<std::string>{"/usr/bin/systemd-run", "--unit=kestovane-update-0.6.1", "--collect", "-p",
                                      "KillSignal=SIGCONT", "-p", "TimeoutStopSec=120",
                                      "--setenv=DEBIAN_FRONTEND=noninteractive", "-p",
                                      "StandardOutput=append:/var/lib/Kestovane/logs/install.log", "-p",
                                      "StandardError=append:/var/lib/Kestovane/logs/install.log", "/usr/bin/apt-get",
                                      "install", "/var/lib/Kestovane/updates/pending.deb"}));
}

TEST(SystemdLauncher, AStartIsItsExitStatusWithSystemdRunsReason) {
  // Each case pairs a script body with the Status that start_job must give. Success gives an empty
  // Status. A failure gives the exit status, followed by systemd-run's standard error text when
  // there is any, or a signal note when the program was killed.
  const struct {
    std::string answer;
    Status started;
  } cases[] = {
      {"echo 'Running as unit: kestovane-update-0.6.1.service' >&2", {}},
      {"echo 'Failed to start transient service unit: Unit kestovane-update-0.6.1.service was already loaded or has "
       "a fragment file.' >&2; exit 1",
       fail("systemd-run: exit status 1: Failed to start transient service unit: Unit kestovane-update-0.6.1.service "
            "was already loaded or has a fragment file.")},
      {"exit 4", fail("systemd-run: exit status 4")},
      {"kill -9 $$", fail("systemd-run: ended by a signal")},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    os::SystemdLauncher launcher({.run = fake_program(dir, "systemd-run", c.answer), .control = "/bin/false"});
    EXPECT_EQ(launcher.start_job(kJob), c.started) << c.answer;
    // The recorded arguments must begin with the unit argument in every case, including the
    // failing ones.
    EXPECT_TRUE(test::read_file(dir / "systemd-run.arguments").starts_with("--unit=kestovane-update-0.6.1\n"));
  }
  // A program path that does not exist yields the OS error text under the program label, not an
  // exit status.
  os::SystemdLauncher missing({.run = "/usr/bin/no-such-program-kvx", .control = "/bin/false"});
  EXPECT_EQ(missing.start_job(kJob).error(), "systemd-run: No such file or directory (os error 2)");
}

TEST(SystemdLauncher, AJobRunsWhileSystemctlListsAUnitOfItsName) {
  const struct {
    std::string answer;
    Result<bool> running;
  } cases[] = {
      {"true", false},
      {"echo 'kestovane-update-0.6.1.service loaded deactivating stop-sigterm /usr/bin/apt-get install'", true},
      {"echo 'System has not been booted with systemd as init system (PID 1).' >&2; exit 1",
       fail("systemctl: exit status 1")},
  };
  // No output means not running, and any listed unit line means running. A failing systemctl
  // becomes an error rather than false.
  for (const auto& c : cases) {
    test::TempDir dir;
    os::SystemdLauncher launcher({.run = "/bin/false", .control = fake_program(dir, "systemctl", c.answer)});
    EXPECT_EQ(launcher.job_running("kestovane-update-"), c.running) << c.answer;
    // job_running is given a name prefix; the recorded arguments show it sent as that prefix with
    // * appended, limited to units in the four live states.
    EXPECT_EQ(test::read_file(dir / "systemctl.arguments"),
              "list-units\n--plain\n--no-legend\n--no-pager\n--state=activating,active,deactivating,reloading\n"
              "kestovane-update-*\n");
  }
}

TEST(RunForOutput, StandardOutputAndTheExitCodeOfAProgramThatRanToItsEnd) {
  test::TempDir dir;
  // A directory descriptor is held open while the child runs, so the descriptor count in the
  // script shows whether the child inherited it.
  const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  // Standard input is empty, standard error goes to /dev/null, and nothing else the agent holds is
  // open.
  const std::string script =
      "echo \"$1\"; cat; echo lost >&2; readlink /proc/self/fd/2; ls /proc/self/fd | wc -l; exit 3";
  // The script prints its first argument, then standard input (empty), then writes to standard
  // error (lost), then prints where descriptor 2 points, and finally counts descriptors. ls lists
  // its own 0, 1, 2 and the one it opens on /proc/self/fd, giving 4; the held descriptor would
  // have made it 5. The bound of 100 is in bytes of output.
  auto run = os::run_for_output({"/bin/sh", "-c", script, "sh", "one arg"}, 100);
  ::close(held);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->output, "one arg\n/dev/null\n4\n");
  EXPECT_EQ(run->exit_code, 3);

  // A program killed by a signal still yields the output it wrote before dying, but no exit code.
  auto killed = os::run_for_output({"/bin/sh", "-c", "echo before; kill -9 $$"}, 100);
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->output, "before\n");
  EXPECT_EQ(killed->exit_code, std::nullopt);
}

TEST(RunForOutput, StandardErrorKeptAndEnvironmentEntriesPutIn) {
  // The variable is set in the test's own environment first, so the run can show that an entry
  // passed to run_for_output replaces the inherited one rather than adding a second: grep -c
  // counts 1.
  ASSERT_EQ(::setenv("KVX_TEST_REPLACED", "old", 1), 0);
  // ErrorOutput::kept sends standard error into the same captured output, so "err" appears between
  // the lines the shell writes in sequence.
  auto run = os::run_for_output(
      {"/bin/sh", "-c", "echo out; echo err >&2; echo \"$KVX_TEST_REPLACED $KVX_TEST_ADDED\"; env | grep -c KVX_TEST_REPLACED"},
      100, {"KVX_TEST_REPLACED=new", "KVX_TEST_ADDED=added"}, os::ErrorOutput::kept);
  ::unsetenv("KVX_TEST_REPLACED");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->output, "out\nerr\nnew added\n1\n");
}

TEST(RunForOutput, OutputBeyondTheBoundAndProgramsThatCannotStartFail) {
  // Read to its end, so the program is not left blocked on a full pipe.
  EXPECT_EQ(os::run_for_output({"/bin/sh", "-c", "head -c 200000 /dev/zero"}, 100).error(),
            "File too large (os error 27)");
  // Output of exactly the bound is accepted: 10 bytes with a bound of 10 succeed, so only output
  // past the bound fails.
  EXPECT_EQ(os::run_for_output({"/bin/sh", "-c", "printf 1234567890"}, 10)->output, "1234567890");
  // A program named without an absolute path is refused with EINVAL, even though sh exists, and an
  // empty argument list gets the same error.
  EXPECT_EQ(os::run_for_output({"sh", "-c", "true"}, 10).error(), "Invalid argument (os error 22)");
  EXPECT_EQ(os::run_for_output({}, 10).error(), "Invalid argument (os error 22)");
  // A missing program gives the bare ENOENT text, without the program label that start_job adds.
  EXPECT_EQ(os::run_for_output({"/usr/bin/no-such-program-kvx"}, 10).error(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kvx::platform
