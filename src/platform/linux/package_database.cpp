#include "platform/linux/package_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/os_error.h"
#include "common/text.h"
#include "platform/linux/fd.h"
#include "platform/linux/package_version.h"
#include "platform/linux/process_launcher.h"

namespace kvx::platform::os {

extern const char kDpkgAdminFolder[] = "/var/lib/dpkg";

namespace {

// A line per architecture of the package; a version is short.
constexpr std::size_t kMaxOutput = 4096;

// dpkg's one-letter status in ${db:Status-Abbrev}.
std::optional<PackageRecord::Status> status_of(char letter) {
  using enum PackageRecord::Status;
  switch (letter) {
    case 'n': return not_installed;
    case 'c': return config_files;
    case 'H': return half_installed;
    case 'U': return unpacked;
    case 'F': return half_configured;
    case 'W': return triggers_awaited;
    case 't': return triggers_pending;
    case 'i': return installed;
    default: return std::nullopt;
  }
}

// "<selection><status><error flag>\t<version>", the first line's (one architecture).
Result<PackageRecord> parse_record(std::string_view output) {
  const auto line = output.substr(0, output.find('\n'));
  const auto status = line.size() >= 4 && line[3] == '\t' ? status_of(line[1]) : std::nullopt;
  if (!status || (line[2] != ' ' && line[2] != 'R')) return fail("dpkg-query: unexpected output");
  return PackageRecord{.held = line[0] == 'h',
                       .status = *status,
                       .reinstall_required = line[2] == 'R',
                       .version = std::string(line.substr(4))};
}

bool journal_pending(const std::filesystem::path& updates, std::error_code& error) {
  for (std::filesystem::directory_iterator it(updates, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    // dpkg's journal entries are numbered; "tmp.i" is the one it is writing.
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

// Whether some process holds a lock on the file (fcntl's, as dpkg and apt take them); asking takes
// no lock. A missing file is no lock.
Result<bool> lock_held(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return errno == ENOENT ? Result<bool>(false) : fail(path.string(), os_error_text(errno));
  struct flock query{};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_GETLK, &query) != 0) return fail(path.string(), os_error_text(errno));
  return query.l_type != F_UNLCK;
}

}  // namespace

Result<std::optional<PackageRecord>> DpkgDatabase::record(std::string_view package) {
  auto run = run_for_output({paths_.query.string(), "-W", "-f=${db:Status-Abbrev}\\t${Version}\\n",
                             std::string(package)},
                            kMaxOutput);
  if (!run) return fail("dpkg-query", run.error());
  // Exit status 1: dpkg knows no such package.
  if (run->exit_code == 1) return std::optional<PackageRecord>();
  if (run->exit_code != 0) return fail("dpkg-query: " + exit_text(*run));
  auto record = parse_record(run->output);
  if (!record) return fail(record.error());
  return std::optional<PackageRecord>(std::move(*record));
}

Result<PackageManagerState> DpkgDatabase::manager_state() {
  // apt holds the front-end lock for its whole run, dpkg the other one while it works.
  for (const char* lock : {"lock-frontend", "lock"}) {
    auto held = lock_held(paths_.admin / lock);
    if (!held) return fail("dpkg lock", held.error());
    if (*held) return PackageManagerState::busy;
  }
  std::error_code error;
  const bool pending = journal_pending(paths_.admin / "updates", error);
  if (error && error != std::errc::no_such_file_or_directory) return fail("dpkg journal", os_error_text(error.value()));
  return pending ? PackageManagerState::interrupted : PackageManagerState::idle;
}

Result<std::string> DpkgDatabase::file_version(const std::filesystem::path& package) {
  // dpkg-deb unpacks the control member into a temporary folder: the package's own, since the
  // agent's service may write nowhere else.
  auto run = run_for_output({paths_.deb.string(), "--field", package.string(), "Version"}, kMaxOutput,
                            {"TMPDIR=" + package.parent_path().string()});
  if (!run) return fail("dpkg-deb", run.error());
  if (run->exit_code != 0) return fail("dpkg-deb: " + exit_text(*run));
  return std::string(trim_ascii(run->output));
}

std::strong_ordering DpkgDatabase::compare_versions(std::string_view a, std::string_view b) const {
  return compare_debian_versions(a, b);
}

Job DpkgDatabase::install_job(const std::filesystem::path& package) const {
  return {.name = {},
          .command = {"/usr/bin/apt-get", "install", "-y", "--no-remove", "-o",
                      "DPkg::Lock::Timeout=" + std::to_string(kPackageLockWait.count()), "-o",
                      "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold", package.string()},
          .environment = {"DEBIAN_FRONTEND=noninteractive"},
          .log = {}};
}

Job DpkgDatabase::repair_job() const {
  return {.name = {},
          .command = {"/usr/bin/dpkg", "--force-confdef", "--force-confold", "--configure", "-a"},
          .environment = {"DEBIAN_FRONTEND=noninteractive"},
          .log = {}};
}

PackageDatabase& package_database() {
  static DpkgDatabase database;
  return database;
}

}  // namespace kvx::platform::os
