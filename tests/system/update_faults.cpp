/*
 * System tests that put an agent's self-update through faults on a container site: a package whose
 * own version differs from the version it is offered as, a failing postinst, a release offered
 * while a slow install runs, an installer killed mid-unpack before a power-off, and a power-off
 * during an install. Each case repacks a release with a shell change, hands it to the site, waits
 * on installer and dpkg state with eventually, then checks the update log, download counts and
 * dpkg. installed_ carries the last good version from case to case. The refusal case checks
 * usability at installed_, and each case that installs a release updates it. Every case prints a
 * one-line summary.
 */
#include "update_faults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "eventually.h"
#include "repacked_release.h"

namespace kvx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Command reading the stored last accepted version; the refusal case compares its output before
// and after to show a refused package leaves it unchanged.
constexpr const char* kFloor = "cat /var/lib/Kestovane/updates/last_accepted";
constexpr auto kNotFound = std::string::npos;

// A preinst that takes its time, as one that migrates data would.
std::string slow_preinst(int seconds) {
  // Builds a shell fragment where $1 is the unpacked package root: it overwrites DEBIAN/preinst
  // with a script that only sleeps, then makes it executable; for example, 12 yields "sleep 12".
  return "printf '#!/bin/sh\\nsleep " + std::to_string(seconds) + "\\n' > \"$1/DEBIAN/preinst\" && chmod 0755 \"$1/DEBIAN/preinst\"";
}

// The release's README differs, with its checksum, so that files of one release under the record
// of another would show in dpkg --verify.
std::string marked_readme(const std::string& version) {
  const std::string file = "usr/share/doc/kestovane-agent/README.md";
  // Appends an HTML comment holding the version to the README, recomputes its md5sum from the
  // package root, and rewrites the matching md5sums line. The sed pattern is anchored to the file
  // name at the line end, so only that entry changes and the package stays self-consistent.
  return "echo '<!-- " + version + " -->' >> \"$1/" + file + "\" && sum=$(cd \"$1\" && md5sum " + file +
         ") && sed -i \"s|^[0-9a-f]*  " + file + "\\$|$sum|\" \"$1/DEBIAN/md5sums\"";
}

}  // namespace

fs::path UpdateFaults::release(const std::string& version, const std::string& change) const {
  // Builds a release from package_ with the given shell change; shared_ is passed along too.
  // Callers that pass only a version get the default change from the declaration.
  return repacked_release(package_, version, change, shared_);
}

void UpdateFaults::hand_over(const fs::path& package, const std::string& version) const {
  // The restart makes the service look for the offer at its start rather than at a later check.
  site_.offer(package, version);
  site_.restart();
}

void UpdateFaults::expect_usable_at(const std::string& version) const {
  // "ii" means dpkg wants the package installed and has it fully installed; two spaces separate it
  // from the version.
  EXPECT_EQ(site_.package_state(), "ii  " + version);
  EXPECT_EQ(site_.audit(), "");
  // On failure, shows apt-get check's output as context.
  EXPECT_TRUE(site_.succeeds("apt-get check >/dev/null 2>&1")) << site_.inside("apt-get check");
}

void UpdateFaults::another_version_than_its_record_is_refused() {
  const auto floor = site_.inside(kFloor);
  const auto candidate = release("0.5.7~rc1");
  const auto downloads = site_.downloads();
  const auto from = site_.log_size("update.log");
  // The package itself says 0.5.7~rc1 but is offered as 0.5.7, so the agent must notice the
  // mismatch.
  site_.offer(candidate, "0.5.7");
  // Waits for a completed check, so the log read below already holds its outcome.
  ASSERT_NO_FATAL_FAILURE(site_.restart_and_wait_for_a_check());
  const auto lines = site_.log_from("update.log", from);
  EXPECT_NE(lines.find(" update 0.5.7 not installed: package version 0.5.7~rc1, not 0.5.7\n"), kNotFound) << lines;
  // The mismatch is found only after the download, so the count still rises by exactly one.
  EXPECT_EQ(site_.downloads(), downloads + 1);
  const auto runs = site_.installer_runs("0.5.7");
  EXPECT_EQ(runs, 0u);
  const auto floor_after = site_.inside(kFloor);
  EXPECT_EQ(floor_after, floor);
  expect_usable_at(installed_);
  std::printf("a package saying 0.5.7~rc1 offered as 0.5.7: %zu installer runs, floor %s before and %s after, "
              "dpkg at '%s'\n",
              runs, floor.c_str(), floor_after.c_str(), site_.package_state().c_str());
}

void UpdateFaults::a_failing_postinst_is_reported_and_paced() {
  const auto failing = release("0.5.7", "sed -i '2i exit 1' \"$1/DEBIAN/postinst\"");
  const auto downloads = site_.downloads();
  const auto from = site_.log_size("update.log");
  hand_over(failing, "0.5.7");
  ASSERT_TRUE(eventually([&] { return site_.installer_runs("0.5.7") == 1 && site_.installer_done("0.5.7"); }, 120s))
      << site_.log("install.log");
  const auto failed_at = site_.package_state();
  // "iF" is dpkg's wanted-install, half-configured state that a failed postinst leaves.
  EXPECT_EQ(failed_at, "iF  0.5.7");

  // The agent reads the outcome from dpkg once the installer has ended (at a delivery turn or the
  // next start) and says it at error priority; the release does not run again at the next start.
  ASSERT_NO_FATAL_FAILURE(site_.restart_and_wait_for_a_check());
  const std::string outcome =
      "update 0.5.7 not installed: kestovane-agent is half-configured at 0.5.7; the installer's last error: dpkg: "
      "error processing package kestovane-agent (--configure): installed kestovane-agent package post-installation "
      "script subprocess returned error exit status 1";
  const auto lines = site_.log_from("update.log", from);
  EXPECT_NE(lines.find(" " + outcome + "\n"), kNotFound) << lines;
  const bool at_error_priority =
      site_.inside("journalctl -b --no-pager -o cat -p err -u kestovane.service").find(outcome) != kNotFound;
  EXPECT_TRUE(at_error_priority);
  const bool paced = lines.find(" update 0.5.7 not installed: attempt 1 failed; the next is due at ") != kNotFound;
  EXPECT_TRUE(paced) << lines;
  // The restart reuses what it has and does not download the failed release again.
  EXPECT_EQ(site_.downloads(), downloads + 1);
  const auto runs = site_.installer_runs("0.5.7");
  EXPECT_EQ(runs, 1u);

  // A newer release starts afresh and leaves dpkg usable again.
  hand_over(release("0.5.8"), "0.5.8");
  ASSERT_TRUE(eventually([&] { return site_.package_state() == "ii  0.5.8" && site_.installer_done("0.5.8"); }, 120s))
      << site_.package_state() << site_.log("update.log");
  expect_usable_at("0.5.8");
  // Later cases expect the site to stay at this version.
  installed_ = "0.5.8";
  std::printf("a failing postinst: dpkg at '%s', %zu installer run(s), outcome at error priority: %s, paced at the "
              "next start: %s; then dpkg at '%s'\n",
              failed_at.c_str(), runs, at_error_priority ? "yes" : "no", paced ? "yes" : "no",
              site_.package_state().c_str());
}

void UpdateFaults::a_slow_install_keeps_its_staged_file() {
  // Both releases mark their README, so files of one under the other's record would show in
  // verify.
  const auto slow = release("0.5.9", slow_preinst(12) + " && " + marked_readme("0.5.9"));
  const auto next = release("0.5.10", marked_readme("0.5.10"));
  const auto downloads = site_.downloads();
  hand_over(slow, "0.5.9");
  ASSERT_TRUE(eventually([&] { return site_.preinst_running(); }, 60s)) << site_.log("install.log");
  const std::string staged = "stat -c %i /var/lib/Kestovane/updates/pending.deb";
  // The inode number, so a file swapped in under the same path shows as a different value.
  const auto read_by_dpkg = site_.inside(staged);

  // The next release offered meanwhile, and the service restarted: nothing is staged while the
  // installer may still read the staged package.
  const auto from = site_.log_size("update.log");
  site_.offer(next, "0.5.10");
  ASSERT_NO_FATAL_FAILURE(site_.restart_and_wait_for_a_check());
  const auto lines = site_.log_from("update.log", from);
  EXPECT_NE(lines.find(" update check deferred: an installation is still running\n"), kNotFound) << lines;
  // Subtracts the one download of 0.5.9 itself; any further download happened while the install
  // ran.
  const auto downloads_meanwhile = site_.downloads() - downloads - 1;
  EXPECT_EQ(downloads_meanwhile, 0u);
  const bool kept = site_.inside(staged) == read_by_dpkg;
  EXPECT_TRUE(kept) << "the staged package was replaced during the install";
  // If the install had already ended, the deferral seen above would prove nothing.
  EXPECT_FALSE(site_.installer_done("0.5.9")) << "the check came after the install";

  // Once it has ended the next release installs (at the start its postinst makes, or at the next),
  // its own files under its own record.
  ASSERT_TRUE(eventually([&] { return site_.installer_done("0.5.9"); }, 120s));
  EXPECT_EQ(site_.installer_runs("0.5.9"), 1u);
  // 0.5.10 may already be installing after the restart 0.5.9's postinst caused; if it has not run,
  // a restart starts it.
  if (site_.installer_runs("0.5.10") == 0) site_.restart();
  ASSERT_TRUE(eventually([&] { return site_.package_state() == "ii  0.5.10" && site_.installer_done("0.5.10"); }, 120s))
      << site_.package_state() << site_.log("update.log");
  const auto verified = site_.verify();
  EXPECT_EQ(verified, "");
  expect_usable_at("0.5.10");
  installed_ = "0.5.10";
  std::printf("0.5.10 offered during 0.5.9's 12 s preinst: %zu downloads meanwhile, the staged file %s; then dpkg "
              "at '%s', dpkg --verify: '%s'\n",
              downloads_meanwhile, kept ? "kept" : "replaced", site_.package_state().c_str(), verified.c_str());
}

void UpdateFaults::an_install_killed_in_its_unpack_is_repaired_after_the_boot() {
  hand_over(release("0.5.11"), "0.5.11");
  // The installer killed once its unpack has begun, and the machine powered off at once.
  const auto cut = container_.shell(
      "for i in $(seq 6000); do if ls /usr/lib/kestovane/*.dpkg-new /usr/lib/kestovane/onnxruntime/*.dpkg-new "
      ">/dev/null 2>&1; then systemctl kill -s KILL kestovane-update-0.5.11.service && systemctl poweroff --no-block; "
      "exit $?; fi; sleep 0.01; done; exit 1");
  // The loop polls every 10 ms, about 60 s at most, for .dpkg-new files. dpkg creates these while
  // it unpacks. When it sees one, it SIGKILLs the update unit and powers off without waiting. It
  // exits 1 if none appeared.
  ASSERT_EQ(cut.exit_code, 0) << "no unpack seen: " << cut.out << cut.err;
  ASSERT_TRUE(container_.wait_for_power_off(120s));
  const auto update_log = container_.host_path("/var/lib/Kestovane/logs/update.log");
  // The log size before the boot, so only lines written after it are read.
  const auto from = fs::file_size(update_log);
  // dpkg was cut off: its journal holds what the status file does not.
  std::size_t journal = 0;
  for (const auto& entry : fs::directory_iterator(container_.host_path("/var/lib/dpkg/updates"))) {
    const auto name = entry.path().filename().string();
    // dpkg's journal entries in updates/ have all-digit names; other files there are not counted.
    if (name.find_first_not_of("0123456789") == std::string::npos) ++journal;
  }
  // Without pending journal entries the kill came too early or too late to test a repair.
  ASSERT_GT(journal, 0u) << "dpkg was not interrupted";
  ASSERT_TRUE(container_.boot()) << container_.boot_failure();

  // At start the agent repairs dpkg and installs the half-replaced package again.
  ASSERT_TRUE(eventually([&] { return site_.package_state() == "ii  0.5.11" && site_.installer_done("0.5.11"); }, 120s))
      << site_.package_state() << site_.log_from("update.log", from);
  const auto lines = site_.log_from("update.log", from);
  // All three steps must be logged: the repair, its end, and the reinstall.
  for (const char* line : {" repairing an interrupted package installation\n", " repair done\n",
                           " installing 0.5.11 again: its installation was interrupted\n"}) {
    EXPECT_NE(lines.find(line), kNotFound) << line << lines;
  }
  expect_usable_at("0.5.11");
  installed_ = "0.5.11";
  std::printf("installer killed in its unpack, power off: %zu entries in dpkg's journal; after the boot dpkg at "
              "'%s', dpkg --audit: '%s'\n",
              journal, site_.package_state().c_str(), site_.audit().c_str());
}

void UpdateFaults::a_shutdown_waits_for_the_install() {
  hand_over(release("0.5.12", slow_preinst(6)), "0.5.12");
  ASSERT_TRUE(eventually([&] { return site_.preinst_running(); }, 60s)) << site_.log("install.log");
  const auto update_log = container_.host_path("/var/lib/Kestovane/logs/update.log");
  const auto from = fs::file_size(update_log);
  // Times the shutdown from the power-off request to the container being off, showing it waited
  // out the 6 s preinst.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(site_.succeeds("systemctl poweroff --no-block"));
  ASSERT_TRUE(container_.wait_for_power_off(300s));
  const std::chrono::duration<double> shutdown = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(container_.boot()) << container_.boot_failure();

  // dpkg ended before the power went: the first start finds it installed, with nothing to repair.
  ASSERT_TRUE(eventually([&] { return site_.log_from("update.log", from).find(" update 0.5.12 installed\n") != kNotFound; },
                         60s))
      << site_.log_from("update.log", from);
  // Any mention of repair counts, since dpkg should have finished before the power went.
  const bool repaired = site_.log_from("update.log", from).find("repair") != kNotFound;
  EXPECT_FALSE(repaired) << site_.log_from("update.log", from);
  expect_usable_at("0.5.12");
  installed_ = "0.5.12";
  std::printf("power-off during an install's 6 s preinst: the shutdown took %.1f s; at the boot %s\n", shutdown.count(),
              repaired ? "dpkg needed a repair" : "dpkg had ended, nothing to repair");
}

}  // namespace kvx::test
