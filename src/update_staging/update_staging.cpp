#include "update_staging/update_staging.h"

#include <algorithm>
#include <expected>
#include <system_error>

#include "common/os_error.h"
#include "common/time_text.h"
#include "integrity/file_signature.h"
#include "platform/fs.h"
#include "update_staging/install_attempts.h"
#include "update_staging/install_log.h"
#include "update_staging/rollback_floor.h"
#include "update_staging/update_log.h"

namespace kvx::update_staging {
namespace {

constexpr std::string_view kSizeMismatch = "package size mismatch";

class DiskPackageFiles final : public PackageFiles {
 public:
  Status commit(const std::filesystem::path& temporary, const std::filesystem::path& target) override {
    return platform::move_over(temporary, target, platform::Flush::yes);
  }

  Result<PackageDigest> measure(const std::filesystem::path& path) override {
    crypto::Sha256 hash;
    PackageDigest digest;
    auto read = platform::read_file_in_pieces(path, kMaxPackageSize, [&](std::string_view piece) -> Status {
      hash.update(piece);
      digest.size += piece.size();
      return {};
    });
    if (!read) return fail(read.error());
    digest.sha256 = hash.finish();
    return digest;
  }
};

// The checks of the staged file itself: its bytes as read back, then its signer and version.
Status check_staged(const std::filesystem::path& target, const AcceptedRelease& release, Installer& installer) {
  auto read_back = installer.files.measure(target);
  if (!read_back) return fail("stage", read_back.error());
  if (auto mismatch = check_package(release, *read_back)) return fail(std::move(*mismatch));
  return check_staged_package(target, release.version, installer);
}

// Why a download ended: the request (logged as a failed check), the write of pending.tmp (logged
// as a staging failure, the stage the write belongs to) or a body longer than the record's size
// (refused like any package that does not match the record).
struct DownloadFailure {
  enum Kind { request, writing, refused } kind = request;
  std::string text;
};

std::expected<DownloadedPackage, DownloadFailure> download_package(const std::filesystem::path& updates,
                                                                   server_link::ServerLink& link,
                                                                   const AcceptedRelease& release) {
  DownloadedPackage package{.path = download_path(updates), .digest = {}};
  auto file = platform::OutputFile::create(package.path);
  if (!file) return std::unexpected(DownloadFailure{.kind = DownloadFailure::writing, .text = file.error()});
  crypto::Sha256 hash;
  std::optional<std::string> write_error;
  // A body longer than the record's size is refused whatever its bytes: the transfer ends at its
  // first byte past that size, and nothing past it is written.
  auto sent = server_link::post_signed_streamed(
      link, kPackagePath, "{}", release.size, [&](std::string_view piece) -> Status {
        if (auto written = file->write(piece); !written) {
          write_error = written.error();
          return written;
        }
        hash.update(piece);
        package.digest.size += piece.size();
        return {};
      });
  if (!sent) {
    if (write_error) return std::unexpected(DownloadFailure{.kind = DownloadFailure::writing, .text = *write_error});
    if (sent.error() == server_link::kResponseTooLarge) {
      return std::unexpected(DownloadFailure{.kind = DownloadFailure::refused, .text = std::string(kSizeMismatch)});
    }
    return std::unexpected(DownloadFailure{.kind = DownloadFailure::request, .text = sent.error()});
  }
  if (auto finished = file->finish(platform::Flush::yes); !finished) {
    return std::unexpected(DownloadFailure{.kind = DownloadFailure::writing, .text = finished.error()});
  }
  package.digest.sha256 = hash.finish();
  return package;
}

}  // namespace

std::optional<std::string> check_package(const AcceptedRelease& release, const PackageDigest& package) {
  if (package.size != release.size) return std::string(kSizeMismatch);
  if (package.sha256 != release.sha256) return "package hash mismatch";
  return std::nullopt;
}

std::optional<std::string> check_signer_organization(std::string_view found, std::string_view expected) {
  if (integrity::signer_matches(found, expected)) return std::nullopt;
  std::string text = "package signed by ";
  text.append(found).append(", not ").append(expected);
  return text;
}

PackageFiles& disk_package_files() {
  static DiskPackageFiles files;
  return files;
}

Status check_staged_package(const std::filesystem::path& package, const versions::Version& version,
                            Installer& installer) {
  auto organization = installer.signer_organization(package);
  if (!organization) return fail(organization.error());
  if (auto other = check_signer_organization(*organization, installer.expected_organization)) {
    return fail(std::move(*other));
  }
  // What the package manager records once it is installed; a package that says another version
  // (a pre-release, an epoch) would never count as this release installed.
  auto own = installer.packages.file_version(package);
  if (!own) return fail("package version", own.error());
  if (installer.packages.compare_versions(*own, version.text()) != 0) {
    return fail("package version " + *own + ", not " + version.text());
  }
  return {};
}

std::filesystem::path staged_package_path(const std::filesystem::path& updates) { return updates / "pending.msi"; }
std::filesystem::path installer_package_path(const std::filesystem::path& updates) { return updates / "pending.deb"; }
std::filesystem::path download_path(const std::filesystem::path& updates) { return updates / "pending.tmp"; }

Result<std::filesystem::path> stage_update_package(const std::filesystem::path& updates, const AcceptedRelease& release,
                                                   const DownloadedPackage& package, Installer& installer) {
  const auto target = staged_package_path(updates);
  const auto installer_name = installer_package_path(updates);
  // A previous package that cannot be deleted is replaced by the move below, or the move fails.
  (void)platform::remove_file(target);
  (void)platform::remove_file(installer_name);
  if (auto mismatch = check_package(release, package.digest)) {
    (void)platform::remove_file(package.path);
    return fail(std::move(*mismatch));
  }
  if (auto committed = installer.files.commit(package.path, target); !committed) {
    return fail("stage", committed.error());
  }
  if (auto checked = check_staged(target, release, installer); !checked) {
    (void)platform::remove_file(target);
    return fail(checked.error());
  }
  // A second name for the same checked file, not a copy that could differ from it.
  std::error_code linked;
  std::filesystem::create_hard_link(target, installer_name, linked);
  if (linked) {
    (void)platform::remove_file(target);
    return fail("stage", os_error_text(linked.value()));
  }
  return installer_name;
}

Status install_update(const std::filesystem::path& updates, const std::filesystem::path& logs,
                      const versions::Version& version, const std::filesystem::path& staged, Installer& installer,
                      InstallRun run) {
  auto floor = read_rollback_floor(updates);
  if (!floor) return fail("rollback floor", floor.error());
  // Raised before the installer runs, so this version is never offered to it again.
  if (!*floor || **floor < version) {
    if (auto written = write_rollback_floor(updates, version); !written) return fail("rollback floor", written.error());
  }
  // apt takes a file only by a path that starts with "/" or "./"; the service's folder is absolute.
  std::error_code package_error, log_error;
  const auto package = std::filesystem::absolute(staged, package_error);
  const auto log = std::filesystem::absolute(install_log_path(logs), log_error);
  if (package_error || log_error) {
    return fail("working directory", os_error_text((package_error ? package_error : log_error).value()));
  }
  // Counted before it starts, so that no restart, however soon, runs it again unpaced.
  auto attempts = read_install_attempts(updates);
  if (!attempts) return fail("install attempts", attempts.error());
  const std::uint32_t earlier = *attempts && (*attempts)->version == version ? (*attempts)->count : 0;
  InstallAttempts counted{.version = version,
                          .count = earlier + 1,
                          .last = unix_seconds_of(installer.clock.unix_nanoseconds()),
                          .outcome_pending = true,
                          .again = run == InstallRun::again};
  if (auto written = write_install_attempts(updates, counted); !written) {
    return fail("install attempts", written.error());
  }
  begin_install_log_run(logs, installer.clock, "install " + version.text());
  auto job = installer.packages.install_job(package);
  job.name = std::string(kJobPrefix) + version.text();
  job.log = log;
  if (auto started = installer.launcher.start_job(job); !started) {
    // Nothing ran: the failure is its outcome.
    counted.outcome_pending = false;
    (void)write_install_attempts(updates, counted);
    return started;
  }
  return {};
}

void install_release(const std::filesystem::path& updates, const std::filesystem::path& logs,
                     server_link::ServerLink& link, const AcceptedRelease& release, Installer& installer) {
  const auto log = [&](std::string_view text) { append_update_log(logs, installer.clock, text); };
  const auto not_installed = [&](std::string_view text) {
    log("update " + release.version.text() + " not installed: " + std::string(text));
  };

  // A package the administrator holds stays as it is; it is not even downloaded.
  auto record = installer.packages.record(kPackageName);
  if (!record) return not_installed("hold check: " + record.error());
  if (*record && (*record)->held) return not_installed("package " + std::string(kPackageName) + " is held");

  // One installation at a time: a running one may still read the staged package.
  auto running = installer.launcher.job_running(kJobPrefix);
  if (!running) return not_installed("installer check: " + running.error());
  if (*running) return not_installed("an installation is still running");

  // A release that failed is run again only once its interval has passed, whatever restarts came.
  auto attempts = read_install_attempts(updates);
  if (!attempts) return not_installed("install attempts: " + attempts.error());
  if (*attempts && (*attempts)->version == release.version &&
      !(*attempts)->due(unix_seconds_of(installer.clock.unix_nanoseconds()))) {
    return not_installed("attempt " + std::to_string((*attempts)->count) + " failed; the next is due at " +
                         utc_time_text((*attempts)->next_at()));
  }

  auto downloaded = download_package(updates, link, release);
  if (!downloaded) {
    (void)platform::remove_file(download_path(updates));
    const auto& [kind, text] = downloaded.error();
    switch (kind) {
      case DownloadFailure::request: return log("update check failed: " + text);
      case DownloadFailure::writing: return not_installed("stage: " + text);
      case DownloadFailure::refused: return log("release refused: " + text);
    }
    return;
  }
  if (auto mismatch = check_package(release, downloaded->digest)) {
    (void)platform::remove_file(downloaded->path);
    log("release refused: " + *mismatch);
    return;
  }
  auto staged = stage_update_package(updates, release, *downloaded, installer);
  if (!staged) return not_installed(staged.error());
  // Read before the new run opens its part of the log.
  const auto last_run = release.retry ? run_ending_text(last_run_ending(logs)) : std::nullopt;
  if (auto installed = install_update(updates, logs, release.version, *staged, installer); !installed) {
    // Nothing else will say that this release did not install.
    return append_update_failure(logs, installer.clock, "update " + release.version.text() + " not installed: " + installed.error());
  }
  std::string line = "installing " + release.version.text();
  if (release.retry) line += last_run ? " (retry; " + *last_run + ")" : " (retry)";
  log(line);
}

}  // namespace kvx::update_staging
