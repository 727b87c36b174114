#include "package_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "agent_paths.h"

namespace kvx::test {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a shell command inside printed on standard output.
std::string out_of(const Container& container, const std::string& script) { return container.shell(script).out; }

// dpkg names a file by the path it was packed with; on a merged /usr, /lib/x is /usr/lib/x. Each
// path is given with its folder's real path.
constexpr const char* kRealFolders = R"(import os, sys
for line in sys.stdin:
    path = line.rstrip("\n")
    if path.startswith("/"):
        folder, name = os.path.split(path)
        print(os.path.join(os.path.realpath(folder), name))
)";

// New paths that are another's, by whose they are.
struct Others {
  const char* whose;
  std::regex paths;
};
const std::vector<Others>& others() {
  static const std::vector<Others> list = {
      {"apt's and dpkg's records",
       std::regex("/var/lib/dpkg/.+|/var/lib/apt/.+|/var/cache/apt/.+|/var/log/apt/.+|/var/log/dpkg\\.log")},
      // journald's files, the active ones and those it rotated (named with @) or found unclean (~).
      {"the journal", std::regex("/var/log/journal/[0-9a-f]{32}/(system|user-[0-9]+)(@[^/]+)?\\.journal~?")},
      {"logrotate's record of its runs", std::regex("/var/lib/logrotate/status")},
      // udev comes with the TPM libraries; its postinst builds the hardware database.
      {"udev's hardware database", std::regex("/usr/lib/udev/hwdb\\.bin")},
      // Another service's private /var/tmp from an earlier boot of the container, which the update
      // steps reboot.
      {"other services' private temporary folders",
       std::regex("/var/tmp/systemd-private-[0-9a-f]{32}-(?!kestovane)[^/]+\\.service-[A-Za-z0-9]+(/tmp)?")},
  };
  return list;
}

// What the maintainer scripts of the packages apt brought in make for the units and init scripts
// those packages ship: the units' enabling links, deb-systemd-helper's records of them and the
// timers' stamps, and the init scripts' SysV links.
bool made_for_packaged_service(const std::string& path, const std::set<std::string>& packaged) {
  static const std::regex made(
      "/etc/systemd/system/[^/]+\\.wants/([^/]+)|/var/lib/systemd/deb-systemd-helper-enabled/(?:[^/]+\\.wants/)?"
      "([^/]+?)(?:\\.dsh-also)?|/var/lib/systemd/timers/stamp-([^/]+)|/etc/rc[0-6S]\\.d/[KS][0-9]{2}([^/]+)");
  std::smatch match;
  if (!std::regex_match(path, match, made)) return false;
  if (match[4].matched) return packaged.contains("/etc/init.d/" + match[4].str());
  const auto unit = match[1].matched ? match[1].str() : match[2].matched ? match[2].str() : match[3].str();
  return packaged.contains("/usr/lib/systemd/system/" + unit);
}

// An administrator's choice for the service: how they make it and what systemctl says of it then.
struct Choice {
  std::string name;
  std::string make;
  std::string enabled;  // systemctl is-enabled
  std::string active;   // systemctl is-active
};

// Makes the choice and reinstalls the package: apt succeeds, the package is configured and the
// choice is as it was.
void reinstall_over(const Container& container, const std::string& package, const Choice& choice) {
  SCOPED_TRACE(choice.name);
  const auto made = container.shell(choice.make + " 2>&1");
  ASSERT_EQ(made.exit_code, 0) << made.out;
  const auto reinstalled =
      container.shell("DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall " + package + " 2>&1");
  EXPECT_EQ(reinstalled.exit_code, 0) << reinstalled.out;
  const auto status = out_of(container, "dpkg-query -W -f '${db:Status-Abbrev}' kestovane-agent");
  const auto enabled = out_of(container, "systemctl is-enabled kestovane.service");
  const auto active = out_of(container, "systemctl is-active kestovane.service");
  EXPECT_EQ(status, "ii ");
  EXPECT_EQ(enabled, choice.enabled);
  EXPECT_EQ(active, choice.active);
  std::printf("reinstall with the unit %s: apt exit %d, package '%s', unit %s, %s", choice.name.c_str(),
              reinstalled.exit_code, status.c_str(), lines_of(enabled).empty() ? "?" : lines_of(enabled)[0].c_str(),
              active.c_str());
}

}  // namespace

RootRecord record_root(const Container& container) {
  RootRecord record;
  const auto found = container.run({"find", "/", "-xdev", "(", "-path", "/proc", "-o", "-path", "/sys", "-o", "-path",
                                    "/dev", "-o", "-path", "/run", "-o", "-path", "/tmp", "-o", "-path", "/srv/shared",
                                    ")", "-prune", "-o", "-print"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  for (auto& path : lines_of(found.out)) record.paths.insert(std::move(path));
  const auto listed = container.run({"dpkg-query", "-W", "-f", "${Package}\\n"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  for (auto& name : lines_of(listed.out)) record.packages.insert(std::move(name));
  return record;
}

std::vector<std::string> left_behind(const Container& container, const RootRecord& before) {
  const auto after = record_root(container);
  std::vector<std::string> brought;
  for (const auto& name : after.packages) {
    if (!before.packages.contains(name)) brought.push_back(name);
  }
  std::set<std::string> packaged;
  if (!brought.empty()) {
    std::vector<std::string> query = {"dpkg-query", "-L"};
    query.insert(query.end(), brought.begin(), brought.end());
    const auto listed = container.run(query);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    const auto real = container.run({"python3", "-c", kRealFolders}, listed.out);
    EXPECT_EQ(real.exit_code, 0) << real.err;
    for (auto& path : lines_of(real.out)) packaged.insert(std::move(path));
  }
  std::map<std::string, std::size_t> counted;
  std::vector<std::string> left;
  for (const auto& path : after.paths) {
    if (before.paths.contains(path)) continue;
    if (packaged.contains(path)) {
      ++counted["files of the packages apt brought in"];
      continue;
    }
    if (made_for_packaged_service(path, packaged)) {
      ++counted["links and records for their units and init scripts"];
      continue;
    }
    const auto other = std::find_if(others().begin(), others().end(),
                                    [&](const Others& o) { return std::regex_match(path, o.paths); });
    if (other != others().end()) {
      ++counted[other->whose];
      continue;
    }
    left.push_back(path);
  }
  std::string brought_text, counted_text;
  for (const auto& name : brought) brought_text += " " + name;
  for (const auto& [whose, count] : counted) counted_text += "\n  " + std::to_string(count) + " of " + whose;
  std::printf("packages apt brought in:%s\nnew paths after the purge that are another's:%s\n", brought_text.c_str(),
              counted_text.c_str());
  return left;
}

void reinstall_keeps_the_administrators_choice(const Container& container, const std::string& package) {
  const struct {
    Choice choice;
    const char* undo;
  } choices[] = {
      {{"masked", "systemctl mask --now kestovane.service", "masked\n", "inactive\n"},
       "systemctl unmask kestovane.service"},
      {{"disabled and stopped", "systemctl disable --now kestovane.service", "disabled\n", "inactive\n"},
       "systemctl enable kestovane.service"},
  };
  for (const auto& [choice, undo] : choices) {
    ASSERT_NO_FATAL_FAILURE(reinstall_over(container, package, choice));
    const auto undone = container.shell(std::string(undo) + " 2>&1");
    ASSERT_EQ(undone.exit_code, 0) << undone.out;
  }
  const auto started = container.shell("systemctl start kestovane.service 2>&1");
  ASSERT_EQ(started.exit_code, 0) << started.out;
}

void reinstall_keeps_an_unrecorded_choice(const Container& container, const std::string& package) {
  // What a package that enabled the unit with systemctl alone leaves: no record of
  // deb-systemd-helper's, neither of the links nor of a mask.
  const std::string forget = " && find /var/lib/systemd -path '*/deb-systemd-helper-*' -name 'kestovane*' -delete";
  const Choice choices[] = {
      {"disabled and stopped, no record",
       "systemctl unmask kestovane.service && systemctl disable --now kestovane.service" + forget, "disabled\n",
       "inactive\n"},
      // A mask leaves the enabling link in place.
      {"masked over its enabling link, no record",
       "systemctl enable kestovane.service && systemctl mask --now kestovane.service" + forget, "masked\n",
       "inactive\n"},
      {"enabled and running, no record",
       "systemctl unmask kestovane.service && systemctl enable --now kestovane.service" + forget, "enabled\n",
       "active\n"},
  };
  for (const auto& choice : choices) ASSERT_NO_FATAL_FAILURE(reinstall_over(container, package, choice));
}

void forced_rotation_keeps_every_line(const Container& container) {
  const std::string logs = kLogs;
  ASSERT_EQ(out_of(container, "command -v logrotate"), "/usr/sbin/logrotate\n")
      << "the root lacks logrotate, which the package recommends";
  std::map<std::string, std::string> before;
  for (const char* name : {"observe.jsonl", "uplink.log", "update.log", "errors.log"}) {
    before[name] = out_of(container, "cat " + logs + name);
  }
  ASSERT_FALSE(before["observe.jsonl"].empty());
  const auto rotated = container.shell("logrotate -f /etc/logrotate.d/kestovane-agent 2>&1");
  ASSERT_EQ(rotated.exit_code, 0) << rotated.out;
  std::string seen;
  for (const auto& [name, text] : before) {
    if (text.empty()) continue;  // notifempty: an empty log stays as it is
    const auto copy = out_of(container, "gzip -dc " + logs + name + ".1.gz");
    EXPECT_EQ(copy.substr(0, text.size()), text) << name << ".1.gz lacks lines written before the rotation";
    seen += " " + name + " " + std::to_string(lines_of(text).size()) + " lines before, " +
            std::to_string(lines_of(copy).size()) + " in its copy;";
  }
  // The service samples every half second.
  const auto observe = logs + "observe.jsonl";
  EXPECT_EQ(container.shell("for i in $(seq 1 40); do [ \"$(wc -l < " + observe + ")\" -ge 2 ] && exit 0; sleep 0.25; "
                            "done; exit 1")
                .exit_code,
            0)
      << "the service wrote no new observe.jsonl after the rotation";
  EXPECT_EQ(out_of(container, "stat -c '%a %U %G' " + observe), "600 root root\n");
  // The records go on across the two files, a tick apart (their times are whole seconds).
  const auto copied = lines_of(out_of(container, "gzip -dc " + observe + ".1.gz"));
  const auto fresh = lines_of(out_of(container, "cat " + observe));
  ASSERT_FALSE(copied.empty());
  ASSERT_FALSE(fresh.empty());
  const auto last = nlohmann::json::parse(copied.back(), nullptr, false);
  const auto first = nlohmann::json::parse(fresh.front(), nullptr, false);
  ASSERT_TRUE(last.is_object() && first.is_object()) << copied.back() << "\n" << fresh.front();
  const auto gap = first.value("uptime_s", 0L) - last.value("uptime_s", 0L);
  EXPECT_GE(gap, 0) << copied.back() << "\n" << fresh.front();
  EXPECT_LE(gap, 2) << copied.back() << "\n" << fresh.front();
  std::printf("forced rotation:%s the new observe.jsonl began %ld s after the copy's last line\n", seen.c_str(), gap);
}

void rotation_keeps_four_weekly_copies(const Container& container) {
  const std::string logs = kLogs;
  const std::string config = "/etc/logrotate.d/kestovane-agent";
  // logrotate's own reading of the file (-d changes nothing): a week needs no waiting for.
  const auto read = container.shell("logrotate -d " + config + " 2>&1");
  ASSERT_EQ(read.exit_code, 0) << read.out;
  std::smatch policy;
  EXPECT_TRUE(std::regex_search(read.out, policy, std::regex("rotating pattern: [^\n]*\\s(weekly \\([0-9]+ rotations\\))")) &&
              policy[1] == "weekly (4 rotations)")
      << read.out;
  // update.log is written only at a release check, so here every line is the test's own.
  constexpr int kRotations = 6;
  for (int i = 1; i <= kRotations; ++i) {
    const auto rotated = container.shell("echo 'line " + std::to_string(i) + "' >> " + logs + "update.log && logrotate -f " +
                                         config + " 2>&1");
    ASSERT_EQ(rotated.exit_code, 0) << rotated.out;
  }
  EXPECT_EQ(out_of(container, "cd " + logs + " && ls -d update.log*"),
            "update.log\nupdate.log.1.gz\nupdate.log.2.gz\nupdate.log.3.gz\nupdate.log.4.gz\n");
  // The four newest, newest first.
  for (int copy = 1; copy <= 4; ++copy) {
    EXPECT_EQ(out_of(container, "gzip -dc " + logs + "update.log." + std::to_string(copy) + ".gz | tail -n 1"),
              "line " + std::to_string(kRotations + 1 - copy) + "\n")
        << "copy " << copy;
  }
  std::printf("rotation: %s; after %d forced rotations: %s", policy[1].str().c_str(), kRotations,
              out_of(container, "cd " + logs + " && echo update.log*").c_str());
}

void data_folder_is_private(const Container& container, const std::string& service_pid) {
  const auto umask = out_of(container, "grep '^Umask:' /proc/" + service_pid + "/status");
  EXPECT_EQ(umask, "Umask:\t0077\n");
  const std::string data = "/var/lib/Kestovane";
  const auto others = out_of(container, "find " + data + " ! -user root -o ! -group root -o -type f ! -perm 0600 -o "
                                         "-type d ! -perm 0700 -o ! -type f ! -type d");
  EXPECT_EQ(others, "") << "not root's alone (0600 files, 0700 folders)";
  const auto files = lines_of(out_of(container, "find " + data + " -type f")).size();
  const auto folders = lines_of(out_of(container, "find " + data + " -type d")).size();
  EXPECT_GT(files, 0u);
  std::printf("data folder: %zu files, all 0600, and %zu folders, all 0700, root's; the service's umask %s\n", files,
              folders, umask.substr(umask.find('\t') + 1, 4).c_str());
}

}  // namespace kvx::test
