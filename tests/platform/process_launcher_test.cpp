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

TEST(PackageInstallCommand, ATransientUnitRunningDpkgWithItsOutputInTheLog) {
  EXPECT_EQ(package_install_command("0.6.1", "/var/lib/Kestovane/updates/pending.msi",
                                    "/var/lib/Kestovane/updates/install.log"),
            (std::vector<std::string>{"/usr/bin/systemd-run", "--unit=kestovane-update-0.6.1", "--collect",
                                      "--setenv=DEBIAN_FRONTEND=noninteractive", "-p",
                                      "StandardOutput=append:/var/lib/Kestovane/updates/install.log", "-p",
                                      "StandardError=append:/var/lib/Kestovane/updates/install.log", "/usr/bin/dpkg",
                                      "-i", "/var/lib/Kestovane/updates/pending.msi"}));
}

}  // namespace
}  // namespace kvx::platform
