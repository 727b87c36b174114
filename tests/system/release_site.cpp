/*
 * Implements ReleaseSite with shell commands run in the container through Container::shell and
 * with FakeBackend's scripted answers and recorded requests. Reads go through inside, which folds
 * standard error into the text, while succeeds keeps only the exit code. offer scripts two routes,
 * the signed release record and the package it names, and downloads counts requests to the second,
 * so callers compare counts taken before and after a check. log_size and log_from work as a pair:
 * a size taken earlier, passed back as the offset, yields only what was written since.
 */
#include "release_site.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent_paths.h"
#include "eventually.h"
#include "support/test_signing.h"

namespace kvx::test {

std::string ReleaseSite::inside(const std::string& script) const { return container_.shell(script + " 2>&1").out; }

bool ReleaseSite::succeeds(const std::string& script) const { return container_.shell(script).exit_code == 0; }

void ReleaseSite::offer(const std::filesystem::path& package, const std::string& version) const {
  // The release record is built from the version and the package's bytes and then signed; the
  // package route serves the file itself.
  backend_.script_json("/v1/devices/release", signed_release_answer(release_record(version, read_file(package))));
  backend_.script("/v1/devices/release/package", {.headers = {}, .body = "", .body_file = package});
}

// Counts every package request the backend has recorded since it started, not since the last
// offer.
std::size_t ReleaseSite::downloads() const {
  const auto requests = backend_.requests();
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const RecordedRequest& request) {
    return request.target == "/v1/devices/release/package";
  }));
}

std::string ReleaseSite::package_state() const {
  return inside("dpkg-query -W -f '${db:Status-Abbrev} ${Version}' kestovane-agent");
}

std::string ReleaseSite::audit() const { return inside("dpkg --audit"); }

std::string ReleaseSite::log(const std::string& name) const { return inside(std::string("cat ") + kLogs + name); }

std::size_t ReleaseSite::log_size(const std::string& name) const {
  const auto size = inside(std::string("stat -c %s ") + kLogs + name);
  // When stat fails, its message (folded in by inside) starts with a letter, so the size is 0; for
  // "1234\n" stoul stops at the newline and gives 1234.
  return size.empty() || !std::isdigit(static_cast<unsigned char>(size[0])) ? 0 : std::stoul(size);
}

std::string ReleaseSite::log_from(const std::string& name, std::size_t offset) const {
  // tail -c +N starts at byte N counting from 1, so offset 0 gives +1 and the whole file, and
  // offset 100 gives +101, skipping the first 100 bytes.
  return inside("tail -c +" + std::to_string(offset + 1) + " " + kLogs + name);
}

void ReleaseSite::age_attempts(std::chrono::seconds by) const {
  // "version count last-time state".
  ASSERT_TRUE(succeeds("cd /var/lib/Kestovane/updates && awk '{ printf \"%s %s %d %s\", $1, $2, $3 - " +
                       std::to_string(by.count()) + ", $4 }' attempts > /run/attempts && cat /run/attempts > attempts"))
      << inside("cat /var/lib/Kestovane/updates/attempts");
}

void ReleaseSite::restart() const {
  // The test restarts faster than systemd's start limit allows.
  ASSERT_TRUE(succeeds("systemctl reset-failed kestovane.service; systemctl restart kestovane.service"))
      << inside("systemctl status kestovane");
}

void ReleaseSite::restart_and_wait_for_a_check() const {
  // Only requests recorded after this count are searched, so a pack-grant request from before the
  // restart cannot satisfy the wait.
  const auto before = backend_.requests().size();
  restart();
  ASSERT_TRUE(eventually([&] {
    const auto requests = backend_.requests(before);
    return std::any_of(requests.begin(), requests.end(),
                       [](const auto& request) { return request.target == "/v1/devices/pack-grant"; });
  }, std::chrono::seconds(60))) << log("update.log");
}

bool ReleaseSite::installer_done(const std::string& version) const {
  return inside("systemctl show -P ActiveState kestovane-update-" + version + ".service") == "inactive\n";
}

std::size_t ReleaseSite::installer_runs(const std::string& version) const {
  // grep -c prints 0 when nothing matches, so the output is empty only if the command printed
  // nothing at all; "2\n" gives 2.
  const auto count = inside("journalctl -b --no-pager -o cat -u kestovane-update-" + version +
                            ".service | grep -c '^Started kestovane-update-'");
  return count.empty() ? 0 : std::stoul(count);
}

// The bracket keeps pgrep from finding the shell that runs it.
bool ReleaseSite::preinst_running() const { return succeeds("pgrep -f '/var/lib/dpkg/tmp.ci/[p]reinst' >/dev/null"); }

// The awk drops lines whose second field is "c", dpkg's mark for a conffile.
std::string ReleaseSite::verify() const { return inside("dpkg --verify kestovane-agent | awk '$2 != \"c\"'"); }

}  // namespace kvx::test
