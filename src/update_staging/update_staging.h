#pragma once
// Installing an accepted release: unless an administrator holds the package, an installation is
// still running or the release failed too recently, it is downloaded into pending.tmp and hashed
// as it arrives, checked against the signed record, staged as pending.msi, checked again from disk
// with its file signer and the version it carries, and given the name pending.deb beside it; the
// rollback floor is raised, the run counted, and the installer started as a job of its own.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "crypto/hash.h"
#include "platform/clock.h"
#include "platform/package_database.h"
#include "platform/process_launcher.h"
#include "platform/service_manager.h"
#include "server_link/signed_request.h"
#include "versions/version.h"

namespace kvx::update_staging {

// The agent's own package, as the package manager knows it.
inline constexpr std::string_view kPackageName = "kestovane-agent";
// The largest package a release may name (512 MiB).
inline constexpr std::uint64_t kMaxPackageSize = 536'870'912;
inline constexpr std::string_view kPackagePath = "/v1/devices/release/package";
// Every job the agent starts is named with this prefix: an installer is kestovane-update-<version>.
inline constexpr std::string_view kJobPrefix = "kestovane-update-";

// What the release check accepted; of it only the size, the digest, the version and the retry
// mark matter here.
struct AcceptedRelease {
  std::string file_name;
  std::string release_channel;
  std::uint64_t size = 0;
  crypto::Digest sha256{};
  __int128 expires_at = 0;  // nanoseconds since 1970 UTC, exact
  versions::Version version;
  bool retry = false;  // the rollback floor's own version, handed over before but never installed
};

// A package as measured while it was read: its length and SHA-256.
struct PackageDigest {
  std::uint64_t size = 0;
  crypto::Digest sha256{};
};

// "package size mismatch", else "package hash mismatch", else nothing.
std::optional<std::string> check_package(const AcceptedRelease& release, const PackageDigest& package);

// "package signed by {found}, not {expected}" unless the two are the same bytes; an empty expected
// organization matches no signer.
std::optional<std::string> check_signer_organization(std::string_view found, std::string_view expected);

// The staged package's files; injected so tests can change a file between its write and its
// read-back.
class PackageFiles {
 public:
  virtual ~PackageFiles() = default;
  // Moves the downloaded (already flushed) temporary file over the target, durably.
  virtual Status commit(const std::filesystem::path& temporary, const std::filesystem::path& target) = 0;
  // Reads a file whole, in pieces.
  virtual Result<PackageDigest> measure(const std::filesystem::path& path) = 0;
};
PackageFiles& disk_package_files();

// The organization that signed a file, or the text why its signature is not valid.
using SignerCheck = std::function<Result<std::string>(const std::filesystem::path&)>;

// Everything an installation needs besides the folders and the release.
struct Installer {
  PackageFiles& files;
  SignerCheck signer_organization;
  std::string expected_organization;  // 12 bytes, compared byte for byte
  platform::ProcessLauncher& launcher;
  platform::PackageDatabase& packages;
  const platform::Clock& clock;
  platform::Sleeper& sleeper;                   // between looks at a running repair
  const std::atomic<bool>* stopping = nullptr;  // the service's stop, which ends a wait for a repair
};

std::filesystem::path staged_package_path(const std::filesystem::path& updates);
// The staged package's second name, the one the installer is given: apt takes a local file only
// by a name ending in ".deb".
std::filesystem::path installer_package_path(const std::filesystem::path& updates);
std::filesystem::path download_path(const std::filesystem::path& updates);

// The downloaded package in pending.tmp, flushed, with what was measured as it arrived.
struct DownloadedPackage {
  std::filesystem::path path;
  PackageDigest digest;
};

// Checks a staged package from disk: its signer, then the version it names for itself, which must
// equal the release's in the package manager's order. The text of the first failure.
Status check_staged_package(const std::filesystem::path& package, const versions::Version& version,
                            Installer& installer);

// Replaces pending.msi with the download and checks it from disk: its bytes again, its signer and
// its version, and links pending.deb to it. Returns the path of pending.deb; after a failure the
// new package is deleted.
Result<std::filesystem::path> stage_update_package(const std::filesystem::path& updates, const AcceptedRelease& release,
                                                   const DownloadedPackage& package, Installer& installer);

// A release handed over, or installed again after an interrupted run.
enum class InstallRun { handed_over, again };

// Raises the rollback floor to the version (an equal or newer floor stays), counts the run, opens
// its part of install.log and only then starts the installer on the staged package (made
// absolute). A failed start is logged at error priority too.
Status install_update(const std::filesystem::path& updates, const std::filesystem::path& logs,
                      const versions::Version& version, const std::filesystem::path& staged, Installer& installer,
                      InstallRun run = InstallRun::handed_over);

// The whole hand-over of an accepted release: the hold check, the look for a running installation,
// the retry pace, download, check, staging and installation, each outcome one line in update.log;
// a retry's line says how the installer's last run ended. The download stops once it is longer
// than the record's size.
void install_release(const std::filesystem::path& updates, const std::filesystem::path& logs,
                     server_link::ServerLink& link, const AcceptedRelease& release, Installer& installer);

}  // namespace kvx::update_staging
