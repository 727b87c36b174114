/*
 * Runs the full-disk soak on its own thread, started by the constructor and joined by the
 * destructor, so it runs beside whatever the caller does between the two. run() boots a second
 * container with a fake device backend and installs the package. It then shrinks the agent's
 * program folder to about 1 MiB free, offers a repacked release and activates the agent. It spends
 * the wall time restarting the service and running apt-get. It ends by checking the update log,
 * the release site's counts and apt's results, reporting failures through gtest from this thread.
 */
#include "full_disk_soak.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "container.h"
#include "device_backend.h"
#include "eventually.h"
#include "release_site.h"
#include "repacked_release.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"

namespace kvx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kActivationCode = "QRST-UVWX-YZAB-CDEF";
constexpr const char* kRelease = "0.6.0";
constexpr int kRestarts = 3;
// The ten minutes on the agent's clock.
constexpr std::chrono::seconds kOffered{600};
constexpr int kAptRuns = 30;

// How the administrator's runs of apt-get ended.
struct AptRuns {
  int runs = 0;
  int failed = 0;
  int on_the_lock = 0;
};

}  // namespace

FullDiskSoak::FullDiskSoak(fs::path root, fs::path archives, fs::path installed, std::chrono::seconds wall)
    : root_(std::move(root)), archives_(std::move(archives)), installed_(std::move(installed)),
      wall_(std::min(wall, kOffered)) {
  // The thread is started last, once every member that run() reads has been set.
  thread_ = std::jthread([this] { run(); });
}

FullDiskSoak::~FullDiskSoak() { thread_.join(); }

void FullDiskSoak::run() {
  // apt's downloads in a folder of this container's own, so that neither waits on the other's lock.
  const fs::path archives = archives_.string() + "-soak";
  fs::create_directories(archives);
  for (const auto& entry : fs::directory_iterator(archives_)) {
    std::error_code ignored;
    // Hard links share the packages without copying them; a link that already exists or cannot be
    // made is ignored through the error_code.
    if (entry.path().extension() == ".deb") fs::create_hard_link(entry.path(), archives / entry.path().filename(), ignored);
  }
  // The folder is removed on every return below, early failures included.
  struct Cleanup {
    fs::path folder;
    ~Cleanup() { fs::remove_all(folder); }
  } cleanup{archives};

  TempDir shared;
  // The package is copied into the shared folder, where apt-get inside finds it under /srv/shared.
  fs::copy_file(installed_, shared.path() / installed_.filename());
  const auto release = repacked_release(installed_, kRelease, "true", shared.path());
  FakeBackend backend;
  DeviceBackend device_backend{backend, kActivationCode, "dev-2", "org-7"};
  const std::string drop_in = "[Service]\nEnvironment=KVX_CORVEL_URL=" + backend.base_url() +
                              " KVX_SAMPLE_MS=500 KVX_UPLOAD_MS=3000\n";
  Container container(root_, archives, shared.path(),
                      {{"/etc/systemd/system/kestovane.service.d/backend.conf", drop_in}});
  if (!container.booted()) {
    ADD_FAILURE() << "soak container: " << container.boot_failure();
    return;
  }
  const ReleaseSite site(container, backend);
  // apt-get update's output is thrown away, so only the install's output reaches a failure
  // message.
  const auto installed = container.shell("apt-get update >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get "
                                         "install -y --no-install-recommends /srv/shared/" +
                                         installed_.filename().string() + " 2>&1");
  if (installed.exit_code != 0) {
    ADD_FAILURE() << "soak: install: " << installed.out;
    return;
  }
  // /usr/lib/kestovane on a file system with 1 MiB free: a release's unpack fails with ENOSPC.
  if (!site.succeeds("mkdir /root/programs && cp -a /usr/lib/kestovane/. /root/programs/ && "
                     "mount -t tmpfs -o size=$(( $(du -sk /usr/lib/kestovane | cut -f1) + 1024 ))k tmpfs "
                     "/usr/lib/kestovane && cp -a /root/programs/. /usr/lib/kestovane/")) {
    // The tmpfs is sized as du's KiB plus 1024: for programs of 20000 KiB it holds 21024 KiB, so
    // about 1 MiB is left after the copy back.
    ADD_FAILURE() << "soak: a full /usr/lib/kestovane: " << site.inside("df -k /usr/lib/kestovane");
    return;
  }

  // Offered from the start; the activation's restart of the service hands it to the installer.
  const auto window_start = std::chrono::steady_clock::now();
  site.offer(release, kRelease);
  // The code goes into a file because activate takes a file as its argument.
  container.shell("echo " + std::string(kActivationCode) + " > /root/activation-code");
  // The backend URL is passed in the environment, since this command runs outside the service and
  // its drop-in.
  const auto activated = container.run({"env", "KVX_CORVEL_URL=" + backend.base_url(), "kvx-agent", "activate",
                                        "/root/activation-code"});
  if (activated.exit_code != 0) {
    ADD_FAILURE() << "soak: activate: " << activated.out << activated.err;
    return;
  }
  // The release must have reached the installer exactly once, and that run must have ended.
  if (!eventually([&] { return site.installer_runs(kRelease) == 1 && site.installer_done(kRelease); }, 120s)) {
    ADD_FAILURE() << "soak: the installer did not run and end: " << site.log("update.log");
    return;
  }

  // The administrator restarts the service three times, at even spaces of the ten minutes, and
  // installs with apt-get meanwhile.
  AptRuns apt;
  int restarts = 0;
  // With wall 120 s, each restart ages the attempt by (600 − 120) / 4 = 120 s. With wall 600 s the
  // age is zero and aging is skipped.
  const auto age = (kOffered - wall_) / (kRestarts + 1);
  // With wall 120 s, apt-get runs every 4 s, 30 times over the window.
  const auto apt_interval = wall_ / kAptRuns;
  auto next_apt = std::chrono::steady_clock::now();
  for (auto now = next_apt; now < window_start + wall_; now = std::chrono::steady_clock::now()) {
    // Restart k, counting from 0, is due at (k+1)/4 of the wall; with 120 s, that is 30, 60 and 90
    // s after the offer.
    if (restarts < kRestarts && now >= window_start + wall_ * (restarts + 1) / (kRestarts + 1)) {
      if (age.count() > 0) site.age_attempts(age);
      EXPECT_TRUE(site.succeeds("systemctl restart kestovane.service")) << "soak: restart " << restarts + 1;
      ++restarts;
    }
    if (now >= next_apt) {
      const auto run = container.shell("DEBIAN_FRONTEND=noninteractive apt-get install -y bc 2>&1");
      ++apt.runs;
      if (run.exit_code != 0) ++apt.failed;
      if (run.out.find("Could not get lock") != std::string::npos) ++apt.on_the_lock;
      next_apt = now + apt_interval;
    }
    // Sleeps a second, or less when apt's interval is shorter, so neither a restart nor an apt run
    // is late by more than that.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(1s, apt_interval));
  }
  // The last restart's turn has run.
  EXPECT_TRUE(eventually([&] {
    return site.log("update.log").find("not installed: attempt 1 failed") != std::string::npos;
  }, 60s));

  const auto update_log = site.log("update.log");
  std::size_t paced = 0;
  // Counts each occurrence, searching on from one past the last hit; each paced check adds one.
  for (auto at = update_log.find(" not installed: attempt 1 failed; the next is due at "); at != std::string::npos;
       at = update_log.find(" not installed: attempt 1 failed; the next is due at ", at + 1)) {
    ++paced;
  }
  // Counts the service's start messages in this boot's journal; the number is only printed.
  const auto starts = site.inside("journalctl -b --no-pager -o cat -u kestovane.service | grep -c '^Started '");
  // Despite the restarts, the failing release must be downloaded once and run once.
  EXPECT_EQ(site.downloads(), 1u) << update_log;
  EXPECT_EQ(site.installer_runs(kRelease), 1u) << update_log;
  EXPECT_EQ(apt.failed, 0);
  // No apt run may fail or print the lock message while the agent works.
  EXPECT_EQ(apt.on_the_lock, 0);
  EXPECT_EQ(restarts, kRestarts);
  EXPECT_GE(paced, static_cast<std::size_t>(kRestarts)) << update_log;
  const std::string outcome = " update 0.6.0 not installed: kestovane-agent is installed at 0.5.3; the installer's "
                              "last error: dpkg: error processing archive /var/lib/Kestovane/updates/pending.deb "
                              "(--unpack): cannot copy extracted data for ";
  EXPECT_NE(update_log.find(outcome), std::string::npos) << update_log;
  EXPECT_NE(update_log.find("(No space left on device)\n"), std::string::npos) << update_log;
  // The package stays installed at the old version.
  EXPECT_EQ(site.package_state(), "ii  0.5.3");
  EXPECT_EQ(site.audit(), "");
  EXPECT_EQ(device_backend.refusals(), std::vector<std::string>{});
  std::printf("full disk: %s offered for %.1f min (%.1f min of wall), the service restarted %d times by hand (%s "
              "starts in all): %zu download, %zu installer run, %zu paced checks; apt-get %d runs, %d failed, %d on "
              "the lock\n",
              kRelease, kOffered.count() / 60.0,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count() / 60, restarts, starts.substr(0, starts.find('\n')).c_str(), site.downloads(), site.installer_runs(kRelease),
              paced, apt.runs, apt.failed, apt.on_the_lock);
  std::fflush(stdout);
  // Shutting down here lets the test check that nothing was left on the host.
  EXPECT_EQ(container.shut_down(), "");
}

}  // namespace kvx::test
