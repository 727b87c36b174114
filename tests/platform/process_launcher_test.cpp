#include "platform/linux/process_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.h"

namespace kvx::platform {
namespace {

namespace fs = std::filesystem;

bool wait_for(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ProcessLauncher, StartsTheProgramWithItsArgumentsAndNoInheritedDescriptors) {
  test::TempDir dir;
  // A descriptor the agent holds open without close-on-exec must not reach the child.
  const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  const auto out = dir / "out";
  const std::string script = "echo \"$1|$2\" >\"$3.tmp\"; ls /proc/self/fd | wc -l >>\"$3.tmp\"; mv \"$3.tmp\" \"$3\"";
  ASSERT_TRUE(os::process_launcher().start_detached({"/bin/sh", "-c", script, "sh", "one arg", "/i;x", out.string()}));
  ASSERT_TRUE(wait_for(out));
  ::close(held);
  // Standard input, output and error, and the descriptor ls opens for the listing.
  EXPECT_EQ(test::read_file(out), "one arg|/i;x\n4\n");
}

TEST(ProcessLauncher, OnlyAnAbsoluteProgramThatExistsStarts) {
  EXPECT_EQ(os::process_launcher().start_detached({"sh", "-c", "true"}).error(), "Invalid argument (os error 22)");
  EXPECT_EQ(os::process_launcher().start_detached({}).error(), "Invalid argument (os error 22)");
  EXPECT_EQ(os::process_launcher().start_detached({"/usr/bin/no-such-program-kvx"}).error(),
            "No such file or directory (os error 2)");
}

TEST(PackageInstallCommand, ATransientUnitRunningAptGetWithItsOutputInTheLog) {
  EXPECT_EQ(package_install_command("0.6.1", "/var/lib/Kestovane/updates/pending.deb",
                                    "/var/lib/Kestovane/logs/install.log"),
            (std::vector<std::string>{"/usr/bin/systemd-run", "--unit=kestovane-update-0.6.1", "--collect",
                                      "--setenv=DEBIAN_FRONTEND=noninteractive", "-p",
                                      "StandardOutput=append:/var/lib/Kestovane/logs/install.log", "-p",
                                      "StandardError=append:/var/lib/Kestovane/logs/install.log",
                                      "/usr/bin/apt-get", "install", "-y", "--no-remove", "-o",
                                      "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
                                      "/var/lib/Kestovane/updates/pending.deb"}));
}

TEST(RunForOutput, StandardOutputAndTheExitCodeOfAProgramThatRanToItsEnd) {
  test::TempDir dir;
  const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  // Standard input is empty, standard error goes nowhere, and nothing else the agent holds is open.
  const std::string script = "echo \"$1\"; cat; echo lost >&2; ls /proc/self/fd | wc -l; exit 3";
  auto run = os::run_for_output({"/bin/sh", "-c", script, "sh", "one arg"}, 100);
  ::close(held);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->output, "one arg\n4\n");
  EXPECT_EQ(run->exit_code, 3);

  auto killed = os::run_for_output({"/bin/sh", "-c", "echo before; kill -9 $$"}, 100);
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->output, "before\n");
  EXPECT_EQ(killed->exit_code, std::nullopt);
}

TEST(RunForOutput, OutputBeyondTheBoundAndProgramsThatCannotStartFail) {
  // Read to its end, so the program is not left blocked on a full pipe.
  EXPECT_EQ(os::run_for_output({"/bin/sh", "-c", "head -c 200000 /dev/zero"}, 100).error(),
            "File too large (os error 27)");
  EXPECT_EQ(os::run_for_output({"/bin/sh", "-c", "printf 1234567890"}, 10)->output, "1234567890");
  EXPECT_EQ(os::run_for_output({"sh", "-c", "true"}, 10).error(), "Invalid argument (os error 22)");
  EXPECT_EQ(os::run_for_output({"/usr/bin/no-such-program-kvx"}, 10).error(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kvx::platform
