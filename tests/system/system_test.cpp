// The signed package as an administrator meets it, under a real systemd: installed with apt,
// activated against the test backend on loopback, sending telemetry with consent, taking a model
// pack and running it, opening the TPM's device, scanning a user's files, in safe mode with a
// changed engine, updated to the next version over an edited conffile and with a new dependency,
// refusing an older or the same release, keeping the installed version when a release cannot be
// installed and saying so at error priority, running a failed release again only after its
// interval and then waiting for the dpkg lock, leaving a held package alone, reinstalled over an
// administrator's choice for the service, through the update's faults
// (tests/system/update_faults.h), its logs rotated, its files private, and purged; beside it, in a
// second container, a release that fails on a full disk (full_disk_soak.h).
//
// test_system ROOT ARCHIVES PACKAGE... with ROOT a bookworm root with systemd, ARCHIVES a folder
// for apt's downloads, and the packages of three consecutive versions, oldest first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "container.h"
#include "device_backend.h"
#include "eventually.h"
#include "full_disk_soak.h"
#include "package_checks.h"
#include "release_site.h"
#include "repacked_release.h"
#include "sandbox_checks.h"
#include "service_view.h"
#include "update_faults.h"
#include "support/fake_backend.h"
#include "support/test_signing.h"

namespace kvx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path g_root, g_archives;
std::vector<fs::path> g_packages;

constexpr const char* kData = "/var/lib/Kestovane";
constexpr const char* kPlatform = "/var/lib/kestovane-platform";
constexpr const char* kConsentAnswer = R"({"granted":true,"revision":1,"policy_version":"2.1"})";
constexpr const char* kActivationCode = "ABCD-EFGH-IJKL-MNOP";
constexpr const char* kEngine = "/usr/lib/kestovane/onnxruntime/libonnxruntime.so";
// How long the soak's ten minutes take on the wall clock, unless --soak-wall-seconds=N says: as
// long as the main sequence takes on two processors, so that it costs no time of its own.
std::chrono::seconds g_soak_wall{80};

// The version in a package's file name, kestovane-agent_<version>_amd64.deb.
std::string version_of(const fs::path& package) {
  const auto name = package.filename().string();
  const auto first = name.find('_');
  return name.substr(first + 1, name.rfind('_') - first - 1);
}

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_packages.size(), 3u) << "usage: test_system ROOT ARCHIVES PACKAGE PACKAGE PACKAGE";
    // The full-disk soak runs in a container of its own beside everything below.
    soak.emplace(g_root, g_archives, g_packages[0], g_soak_wall);
    for (const auto& package : g_packages) fs::copy_file(package, shared.path() / package.filename());
    backend.script_json("/v1/devices/consent", kConsentAnswer);
    // The administrator points the service at the backend with a drop-in of its own.
    const std::string drop_in = "[Service]\nEnvironment=KVX_CORVEL_URL=" + backend.base_url() +
                                " KVX_SAMPLE_MS=500 KVX_UPLOAD_MS=3000\n";
    container = std::make_unique<Container>(
        g_root, g_archives, shared.path(),
        std::vector<std::pair<std::string, std::string>>{
            {"/etc/systemd/system/kestovane.service.d/backend.conf", drop_in}});
    ASSERT_TRUE(container->booted()) << container->boot_failure();
    std::printf("not shown in the container: reading /dev/kmsg (no CAP_SYSLOG), a TPM that answers (the device key is a "
                "software key), MemoryMax and TasksMax (hybrid cgroups)\n");
    phase("boot");
  }

  void TearDown() override {
    if (HasFailure() && container && container->booted()) {
      std::fprintf(stderr, "---- journal of kestovane.service\n%s", inside("journalctl -b --no-pager -u 'kestovane*'").c_str());
      for (const char* log : {"errors.log", "uplink.log", "update.log"}) {
        std::fprintf(stderr, "---- %s\n%s", log, inside(std::string("cat ") + kData + "/logs/" + log).c_str());
      }
      std::fprintf(stderr, "---- install.log\n%s", log("install.log").c_str());
    }
  }

  // Prints how long the phase since the last one took.
  void phase(const char* name) {
    const auto now = std::chrono::steady_clock::now();
    std::printf("phase %-8s %6.1f s\n", name, std::chrono::duration<double>(now - mark).count());
    std::fflush(stdout);
    mark = now;
  }

  // What a shell command inside printed (standard output and error).
  std::string inside(const std::string& script) const {
    const auto run = container->shell(script + " 2>&1");
    return run.out;
  }
  bool succeeds(const std::string& script) const { return container->shell(script).exit_code == 0; }

  // The service's answer to one pipe operation ("service_status", "corvel_link").
  nlohmann::json ask_service(const std::string& op) const {
    const auto out = inside(
        "python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.settimeout(5); "
        "s.connect(\"/run/kestovane/Kestovane.sock\"); "
        "s.sendall(b\"{\\\"op\\\":\\\"" + op + "\\\"}\\n\"); print(s.makefile().readline())'");
    return nlohmann::json::parse(out, nullptr, false);
  }
  nlohmann::json service_status() const { return ask_service("service_status"); }

  std::string installed_version() const {
    return inside("dpkg-query -W -f '${db:Status-Status} ${Version}' kestovane-agent");
  }

  // The service is up as this version: the package, the unit and the agent itself agree.
  bool running_as(const std::string& version) const {
    if (installed_version() != "installed " + version) return false;
    if (inside("systemctl is-active kestovane.service") != "active\n") return false;
    const auto status = service_status();
    return status.is_object() && status.value("agent_version", "") == version;
  }

  std::string log(const char* name) const { return inside(std::string("cat ") + kData + "/logs/" + name); }
  // The installer's last line, without its newline.
  std::string last_install_line() const {
    auto line = inside(std::string("tail -n 1 ") + kData + "/logs/install.log");
    if (line.ends_with('\n')) line.pop_back();
    return line;
  }

  // Resident, proportional, unique and private dirty memory of the service, from smaps_rollup.
  // The kernel counts a mapped file page that is not yet written back as private dirty, so a
  // library the package has just unpacked adds its size until writeback; sync first, or the
  // figure moves by megabytes from run to run.
  std::string memory_figures() const {
    const auto pid = inside("sync; systemctl show -P MainPID kestovane.service");
    const auto rollup = inside("cat /proc/" + pid.substr(0, pid.find('\n')) + "/smaps_rollup");
    auto kib = [&](const std::string& field) {
      std::smatch match;
      const std::regex line("\n" + field + ": *([0-9]+) kB");
      return std::regex_search(rollup, match, line) ? std::stol(match[1]) : -1L;
    };
    char text[200];
    std::snprintf(text, sizeof text, "RSS %.1f MiB, PSS %.1f MiB, USS %.1f MiB, private dirty %.1f MiB",
                  kib("Rss") / 1024.0, kib("Pss") / 1024.0, (kib("Private_Clean") + kib("Private_Dirty")) / 1024.0,
                  kib("Private_Dirty") / 1024.0);
    return text;
  }

  // Restarts the service so that its first delivery phase runs the six-hourly turn.
  void restart() { site().restart(); }

  void offer(const fs::path& package) { site().offer(package, version_of(package)); }

  std::size_t downloads() { return site().downloads(); }

  // The package as dpkg records it: "ii " once configured.
  std::string package_state(const std::string& package = "kestovane-agent") const {
    return inside("dpkg-query -W -f '${db:Status-Abbrev}' " + package);
  }

  // The update's view of the container and the backend.
  ReleaseSite site() { return {*container, backend}; }

  bool installer_done(const std::string& version) { return site().installer_done(version); }

  TempDir shared;
  FakeBackend backend;
  // Enrolls the agent and verifies everything it sends after.
  DeviceBackend device_backend{backend, kActivationCode, "dev-1", "org-7"};
  std::unique_ptr<Container> container;
  std::chrono::steady_clock::time_point mark = std::chrono::steady_clock::now();
  std::optional<FullDiskSoak> soak;
};

TEST_F(SystemTest, InstallEnrollUpdateRetryAndPurge) {
  const auto first = version_of(g_packages[0]), second = version_of(g_packages[1]), third = version_of(g_packages[2]);
  const auto before_install = record_root(*container);

  // Installed with apt from the file, dependencies from the configured sources as they are today.
  const auto lists = container->shell("apt-get update 2>&1");
  ASSERT_EQ(lists.exit_code, 0) << lists.out;
  const auto install = container->shell("DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "
                                        "/srv/shared/" + g_packages[0].filename().string() + " 2>&1");
  ASSERT_EQ(install.exit_code, 0) << install.out;
  ASSERT_TRUE(eventually([&] { return running_as(first); }, 30s)) << installed_version();
  const auto exposure = inside("systemd-analyze security kestovane.service | tail -n 1");
  std::smatch score;
  ASSERT_TRUE(std::regex_search(exposure, score, std::regex("level for kestovane.service: ([0-9.]+)"))) << exposure;
  EXPECT_LE(std::stod(score[1]), 3.2) << exposure;
  ASSERT_NO_FATAL_FAILURE(service_cannot_override_file_modes(*container));
  EXPECT_TRUE(succeeds("test -S /run/kestovane/Kestovane.sock"));
  EXPECT_EQ(inside(std::string("stat -c %a ") + kData), "700\n");
  // The programs and the engine, all signed.
  EXPECT_NE(log("uplink.log").find(" integrity ok (3 binaries)\n"), std::string::npos) << log("errors.log");
  std::printf("memory, no model: %s\n", memory_figures().c_str());
  // The commands where an administrator and a user look, and the unit's documentation.
  EXPECT_EQ(inside("command -v kvx-agent && readlink -f /usr/sbin/kvx-agent"),
            "/usr/sbin/kvx-agent\n/usr/lib/kestovane/kvx-agent\n");
  EXPECT_EQ(inside("runuser -u nobody -- sh -c 'command -v kvx-consent-helper' && readlink -f /usr/bin/kvx-consent-helper"),
            "/usr/bin/kvx-consent-helper\n/usr/lib/kestovane/kvx-consent-helper\n");
  const auto documentation = inside("systemctl show -P Documentation kestovane.service");
  EXPECT_TRUE(documentation.starts_with("file:///usr/share/doc/kestovane-agent/")) << documentation;
  EXPECT_TRUE(succeeds("test -s " + documentation.substr(7, documentation.find('\n') - 7))) << documentation;
  phase("install");

  // Activated from a code file, which restarts the service with its new identity.
  const ServiceView view(*container);
  write_file(container->host_path("/root/activation-code"), std::string(kActivationCode) + "\n");
  const auto unenrolled_pid = view.main_pid();
  const auto activated =
      container->run({"env", "KVX_CORVEL_URL=" + backend.base_url(), "kvx-agent", "activate", "/root/activation-code"});
  ASSERT_EQ(activated.exit_code, 0) << activated.out << activated.err;
  EXPECT_EQ(activated.out, "enrolled: device dev-1\n");
  EXPECT_EQ(activated.err, "");
  EXPECT_FALSE(succeeds("test -e /root/activation-code")) << "the code file is left";
  EXPECT_EQ(device_backend.certificates_issued(), 1u);
  EXPECT_EQ(inside(std::string("cat ") + kData + "/device/device_id"), "dev-1");
  ASSERT_TRUE(eventually([&] { return running_as(first); }, 30s));
  EXPECT_NE(view.main_pid(), unenrolled_pid) << "activation did not restart the service";
  // The model pack comes with the first delivery phase of the next start; the service that runs
  // is stopped first, since it may have looked for a TPM before the stand-in was there. The pack's
  // key goes to the TPM first: a stand-in for the resource manager, which the sandbox must let the
  // service open.
  ASSERT_TRUE(succeeds("systemctl stop kestovane.service"));
  ASSERT_NO_FATAL_FAILURE(place_tpm_stand_in(*container));
  const auto model = read_file(fs::path(KVX_TEST_MODEL_DIR) / "anomaly.onnx");
  backend.script_json("/v1/devices/pack-grant", signed_pack_grant(model));
  backend.script("/v1/devices/pack", {.headers = {}, .body = model});
  ASSERT_TRUE(succeeds("systemctl start kestovane.service"));
  ASSERT_TRUE(eventually([&] { return running_as(first); }, 30s));
  phase("enroll");

  // With the user's consent a batch goes out, signed with the enrolled key, and is taken.
  const auto granted = container->run({"kvx-consent-helper", "allow", "2.1"});
  ASSERT_EQ(granted.exit_code, 0) << granted.out << granted.err;
  ASSERT_TRUE(eventually([&] { return !device_backend.batches().empty(); }, 60s))
      << log("uplink.log") << testing::PrintToString(device_backend.refusals());
  EXPECT_EQ(device_backend.batches().front()["agent_version"], first);
  // The agent counts a batch as delivered once the backend accepted it.
  ASSERT_TRUE(eventually([&] { return ask_service("corvel_link").value("delivered", 0) > 0; }, 30s))
      << log("uplink.log");
  ASSERT_TRUE(eventually([&] { return log("update.log").find(" pack 1.2.0 installed\n") != std::string::npos; }, 60s))
      << log("update.log");
  ASSERT_TRUE(eventually([&] { return service_status().value("model_version", "") == "1.2.0"; }, 30s));
  EXPECT_TRUE(tpm_stand_in_written(*container)) << "the service did not reach the TPM's resource manager";
  // The installed engine runs the model: mapped into the service, a model run in the observation
  // lines, and a batch that names the model's version.
  ASSERT_TRUE(eventually([&] { return view.maps(kEngine); }, 30s)) << log("errors.log");
  ASSERT_TRUE(eventually([&] {
    const auto lines = view.observe_lines_from(0);
    return std::any_of(lines.begin(), lines.end(), has_model_run);
  }, 60s)) << log("errors.log");
  ASSERT_TRUE(eventually([&] {
    const auto batches = device_backend.batches();
    return std::any_of(batches.begin(), batches.end(), [](const auto& b) { return b["model_version"] == "1.2.0"; });
  }, 30s));
  EXPECT_EQ(log("errors.log").find("neural model unavailable"), std::string::npos) << log("errors.log");
  EXPECT_EQ(view.status_text(), "running");
  const auto model_runs = view.observe_lines_from(0);
  std::printf("batches verified and taken: %zu; observation lines with a model run: %zd of %zu\n",
              device_backend.batches().size(), std::count_if(model_runs.begin(), model_runs.end(), has_model_run),
              model_runs.size());
  std::printf("memory, model attached: %s\n", memory_figures().c_str());
  phase("batch");

  ASSERT_NO_FATAL_FAILURE(user_scan_counts_their_files(*container));
  phase("scan");

  // A changed engine: the service runs in safe mode, never maps it, runs no model and says why
  // beside its state and in the journal.
  ASSERT_TRUE(succeeds(std::string("cp -p ") + kEngine + " /usr/lib/kestovane/changed && "
                       "printf X | dd of=/usr/lib/kestovane/changed bs=1 seek=4096 conv=notrunc status=none && "
                       "mv /usr/lib/kestovane/changed " + kEngine));
  const std::string failure = "integrity check failed, safe mode (neural model off): ";
  const auto failures = [&] {
    const auto text = log("errors.log");
    std::size_t count = 0;
    for (auto at = text.find(failure); at != std::string::npos; at = text.find(failure, at + 1)) ++count;
    return count;
  };
  const auto failures_before = failures();
  restart();
  // Read once the old process has ended: its last line may still carry a model run.
  const auto safe_mode_lines = view.observe_size();
  ASSERT_TRUE(eventually([&] { return failures() > failures_before; }, 30s)) << log("errors.log");
  const auto errors = log("errors.log");
  const auto cause_at = errors.rfind(failure) + failure.size();
  const auto cause = errors.substr(cause_at, errors.find('\n', cause_at) - cause_at);
  EXPECT_TRUE(cause.starts_with(std::string(kEngine) + ": ")) << cause;
  EXPECT_EQ(view.status_text(), "running without the local model (safe mode): integrity check failed: " + cause);
  // At error priority, so an administrator's look at the errors finds it.
  EXPECT_NE(view.journal("kestovane.service", "err").find(failure + cause + "\n"), std::string::npos)
      << view.journal("kestovane.service");
  // Longer than the model's window of 20 ticks, after which a start with the engine loaded runs it.
  ASSERT_TRUE(eventually([&] { return view.observe_lines_from(safe_mode_lines).size() >= 22; }, 60s));
  for (const auto& line : view.observe_lines_from(safe_mode_lines)) EXPECT_FALSE(has_model_run(line)) << line;
  EXPECT_FALSE(view.maps(kEngine));
  std::printf("safe mode: status text \"%s\"\n", view.status_text().c_str());
  // The package installed again brings the signed engine back.
  const auto reinstalled = container->shell("dpkg -i /srv/shared/" + g_packages[0].filename().string() + " 2>&1");
  ASSERT_EQ(reinstalled.exit_code, 0) << reinstalled.out;
  ASSERT_TRUE(eventually([&] { return view.status_text() == "running" && view.maps(kEngine); }, 60s))
      << view.status_text() << log("errors.log");
  phase("safe");

  // The next version changes the conffile, which the administrator edited too, and depends on a
  // package not yet installed: apt-get in a transient unit brings the dependency, keeps the edit
  // (the release's file beside it) and leaves the package configured.
  const std::string edit = "# kept by the administrator";
  ASSERT_TRUE(succeeds("echo '" + edit + "' >> /etc/logrotate.d/kestovane-agent"));
  ASSERT_NE(package_state("bc"), "ii ") << "the root has bc already";
  const auto changing = repacked_release(g_packages[1], second,
                                         "echo '# changed by the release' >> \"$1/etc/logrotate.d/kestovane-agent\" && "
                                         "sed -i 's/^Depends: .*/&, bc/' \"$1/DEBIAN/control\"",
                                         shared.path());
  phase("repack");
  offer(changing);
  restart();
  ASSERT_TRUE(eventually([&] { return running_as(second); }, 120s)) << installed_version() << log("install.log");
  // The package's restart of the service comes before apt-get's end.
  ASSERT_TRUE(eventually([&] { return installer_done(second); }, 60s));
  EXPECT_EQ(package_state(), "ii ");
  EXPECT_EQ(package_state("bc"), "ii ");
  const auto conffile = inside("cat /etc/logrotate.d/kestovane-agent");
  EXPECT_NE(conffile.find(edit), std::string::npos) << conffile;
  EXPECT_EQ(conffile.find("# changed by the release"), std::string::npos) << conffile;
  EXPECT_NE(inside("cat /etc/logrotate.d/kestovane-agent.dpkg-dist").find("# changed by the release"), std::string::npos);
  EXPECT_NE(view.journal("kestovane-update-" + second + ".service").find("kestovane-update-" + second + ".service"),
            std::string::npos)
      << view.journal("kestovane-update-" + second + ".service");
  // dpkg is left usable for every other installation.
  const auto afterwards = container->shell("DEBIAN_FRONTEND=noninteractive apt-get install -y bc 2>&1");
  EXPECT_EQ(afterwards.exit_code, 0) << afterwards.out;
  std::printf("update over an edited conffile: package '%s', bc '%s', install.log ends \"%s\"\n", package_state().c_str(),
              package_state("bc").c_str(), last_install_line().c_str());

  // The release check looks at an older release and at the installed one offered again: neither is
  // downloaded, both are refused.
  for (const auto& package : {g_packages[0], changing}) {
    SCOPED_TRACE(package.string());
    const auto downloads_before = downloads();
    const auto update_log_before = log("update.log").size();
    offer(package);
    ASSERT_NO_FATAL_FAILURE(site().restart_and_wait_for_a_check());
    EXPECT_EQ(downloads(), downloads_before);
    EXPECT_NE(log("update.log").find("release refused: rollback or replay", update_log_before), std::string::npos)
        << log("update.log");
    EXPECT_TRUE(running_as(second));
  }
  std::printf("downloads after the older and the installed release were offered: %zu (one per installed release)\n",
              downloads());
  EXPECT_EQ(device_backend.refusals(), std::vector<std::string>{});
  phase("update");

  // A release whose dependency no source has: apt-get refuses before it touches the installed
  // version, which stays configured and running.
  const auto unmet = repacked_release(g_packages[2], third,
                                      "sed -i 's/^Depends: .*/&, kvx-no-such-package/' \"$1/DEBIAN/control\"",
                                      shared.path());
  offer(unmet);
  restart();
  ASSERT_TRUE(eventually([&] { return log("install.log").find("kvx-no-such-package") != std::string::npos; }, 60s))
      << log("update.log") << log("install.log");
  ASSERT_TRUE(eventually([&] { return installer_done(third); }, 60s));
  const auto refused_with = last_install_line();
  EXPECT_TRUE(refused_with.starts_with("E: ")) << log("install.log");
  EXPECT_NE(log("update.log").find(" installing " + third + "\n"), std::string::npos) << log("update.log");
  EXPECT_EQ(package_state(), "ii ");
  EXPECT_TRUE(running_as(second)) << installed_version();
  phase("unmet");

  // The next start reads the refused run's outcome from dpkg and says it at error priority; the
  // release is not run again before its interval, however often the service starts.
  const auto downloads_before_retry = downloads();
  restart();
  const std::string refused = " update " + third + " not installed: kestovane-agent is installed at " + second +
                              "; the installer's last error: " + refused_with + "\n";
  ASSERT_TRUE(eventually([&] { return log("update.log").find(refused) != std::string::npos; }, 60s))
      << log("update.log");
  EXPECT_NE(view.journal("kestovane.service", "err").find(refused.substr(1)), std::string::npos)
      << view.journal("kestovane.service", "err");
  ASSERT_TRUE(eventually([&] {
    return log("update.log").find(" update " + third + " not installed: attempt 1 failed; the next is due at ") !=
           std::string::npos;
  }, 60s)) << log("update.log");
  EXPECT_EQ(downloads(), downloads_before_retry);
  EXPECT_EQ(site().installer_runs(third), 1u);

  // Once its interval has passed (the record aged by six hours, since the clock cannot be moved
  // here) the good release of that version runs again, and waits for the dpkg lock that an
  // administrator's apt holds for a few seconds.
  ASSERT_NO_FATAL_FAILURE(site().age_attempts(6h));
  ASSERT_TRUE(succeeds("systemd-run --unit=hold-dpkg-lock python3 -c 'import fcntl, time; "
                       "f = open(\"/var/lib/dpkg/lock-frontend\", \"w\"); fcntl.lockf(f, fcntl.LOCK_EX); "
                       "open(\"/run/dpkg-locked\", \"w\"); time.sleep(8)'"));
  ASSERT_TRUE(eventually([&] { return succeeds("test -e /run/dpkg-locked"); }, 30s));
  offer(g_packages[2]);
  restart();
  const std::string retry = " installing " + third + " (retry; the installer's last error: " + refused_with + ")\n";
  ASSERT_TRUE(eventually([&] { return log("update.log").find(retry) != std::string::npos; }, 60s))
      << log("update.log");
  ASSERT_TRUE(eventually([&] { return running_as(third); }, 120s)) << installed_version() << log("install.log");
  ASSERT_TRUE(eventually([&] { return installer_done(third); }, 60s));
  EXPECT_NE(log("install.log").find("Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend"),
            std::string::npos)
      << log("install.log");
  EXPECT_EQ(package_state(), "ii ");
  EXPECT_EQ(site().installer_runs(third), 2u);
  EXPECT_NE(view.journal("kestovane-update-" + third + ".service").find("kestovane-update-" + third + ".service"),
            std::string::npos);
  EXPECT_EQ(device_backend.refusals(), std::vector<std::string>{});
  ASSERT_TRUE(succeeds("systemctl reset-failed"));
  std::printf("outcome, pacing and retry lines:\n%s",
              inside("grep -F -e ' not installed: ' -e '(retry' " + std::string(kData) + "/logs/update.log").c_str());
  phase("retry");

  // A package the administrator holds is left alone: the release is neither downloaded nor
  // installed, and the hold stays.
  const auto next = repacked_release(g_packages[2], "0.5.6", "true", shared.path());
  ASSERT_TRUE(succeeds("apt-mark hold kestovane-agent"));
  const auto downloads_before_hold = downloads();
  offer(next);
  ASSERT_NO_FATAL_FAILURE(site().restart_and_wait_for_a_check());
  EXPECT_NE(log("update.log").find(" update 0.5.6 not installed: package kestovane-agent is held\n"), std::string::npos)
      << log("update.log");
  EXPECT_EQ(downloads(), downloads_before_hold);
  EXPECT_EQ(inside("apt-mark showhold"), "kestovane-agent\n");
  EXPECT_TRUE(running_as(third));
  ASSERT_TRUE(succeeds("apt-mark unhold kestovane-agent"));
  // Nothing more is offered: the later restarts would install it.
  backend.script_json("/v1/devices/release", "{}");
  phase("hold");

  // A reinstall keeps an administrator's mask or disable.
  ASSERT_NO_FATAL_FAILURE(
      reinstall_keeps_the_administrators_choice(*container, "/srv/shared/" + g_packages[2].filename().string()));
  ASSERT_TRUE(eventually([&] { return running_as(third); }, 30s)) << installed_version();
  phase("reinstall");

  // So does one where deb-systemd-helper has no record yet, as after a package that enabled the unit
  // with systemctl alone.
  ASSERT_NO_FATAL_FAILURE(
      reinstall_keeps_an_unrecorded_choice(*container, "/srv/shared/" + g_packages[2].filename().string()));
  ASSERT_TRUE(eventually([&] { return running_as(third); }, 30s)) << installed_version();
  phase("legacy");

  // The self-update through the faults of managed machines.
  UpdateFaults faults(*container, backend, g_packages[2], shared.path(), third);
  ASSERT_NO_FATAL_FAILURE(faults.another_version_than_its_record_is_refused());
  phase("version");
  ASSERT_NO_FATAL_FAILURE(faults.a_failing_postinst_is_reported_and_paced());
  phase("postinst");
  ASSERT_NO_FATAL_FAILURE(faults.a_slow_install_keeps_its_staged_file());
  phase("swap");
  ASSERT_NO_FATAL_FAILURE(faults.an_install_killed_in_its_unpack_is_repaired_after_the_boot());
  phase("killed");
  ASSERT_NO_FATAL_FAILURE(faults.a_shutdown_waits_for_the_install());
  phase("poweroff");

  // The logs rotate under the running service, as the shipped policy says.
  ASSERT_NO_FATAL_FAILURE(forced_rotation_keeps_every_line(*container));
  ASSERT_NO_FATAL_FAILURE(rotation_keeps_four_weekly_copies(*container));
  phase("rotate");

  // Everything the agent made, its installer's log and its staged packages included, is private.
  ASSERT_NO_FATAL_FAILURE(data_folder_is_private(*container, view.main_pid()));
  phase("modes");

  // Removal keeps the agent's data; a purge leaves nothing of it.
  ASSERT_TRUE(succeeds("rm -r /etc/systemd/system/kestovane.service.d"));
  const auto removed = container->shell("dpkg -r kestovane-agent 2>&1");
  ASSERT_EQ(removed.exit_code, 0) << removed.out;
  EXPECT_TRUE(succeeds(std::string("test -d ") + kData + "/device && test -d " + kPlatform));
  const auto purged = container->shell("dpkg --purge kestovane-agent 2>&1");
  ASSERT_EQ(purged.exit_code, 0) << purged.out;
  for (const char* path : {kData, kPlatform, "/usr/lib/kestovane", "/run/kestovane", "/lib/systemd/system/kestovane.service",
                           "/etc/systemd/system/multi-user.target.wants/kestovane.service",
                           "/usr/share/doc/kestovane-agent"}) {
    EXPECT_FALSE(succeeds(std::string("test -e ") + path)) << path << " is left";
  }
  EXPECT_EQ(inside("systemctl show -P LoadState kestovane.service"), "not-found\n");
  // Nothing else either: every path new since before the installation is another's.
  std::string left;
  for (const auto& path : left_behind(*container, before_install)) left += path + "\n";
  EXPECT_EQ(left, "") << "new since before the installation";
  phase("purge");

  // The container is gone and left nothing on the host.
  EXPECT_EQ(container->shut_down(), "");
  phase("shutdown");
  soak.reset();
  phase("soak");
}

}  // namespace
}  // namespace kvx::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  constexpr std::string_view kSoakOption = "--soak-wall-seconds=";
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument.starts_with(kSoakOption)) {
      kvx::test::g_soak_wall = std::chrono::seconds(std::stoi(std::string(argument.substr(kSoakOption.size()))));
    } else {
      positional.emplace_back(argument);
    }
  }
  if (positional.size() >= 2) {
    kvx::test::g_root = positional[0];
    kvx::test::g_archives = positional[1];
    for (std::size_t i = 2; i < positional.size(); ++i) {
      kvx::test::g_packages.emplace_back(std::filesystem::absolute(positional[i]));
    }
  }
  return RUN_ALL_TESTS();
}
