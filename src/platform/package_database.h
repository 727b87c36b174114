#pragma once
// The system's package manager: what it records of a package, whether an installation of it was
// left unfinished, the version a package file carries, how it orders versions, and the jobs that
// install a package file or finish an interrupted installation.
#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/process_launcher.h"

namespace kvx::platform {

// The package manager as a whole, as the agent finds it between installations.
enum class PackageManagerState {
  idle,         // nothing unfinished, nothing running
  busy,         // another program holds its locks: it is at work, whatever its journal holds
  interrupted,  // its journal holds changes that no running package manager owns: it takes no
                // other installation until they are finished
};

// One package as the package manager records it (dpkg's selection, status and error flag).
struct PackageRecord {
  enum class Status { not_installed, config_files, half_installed, unpacked, half_configured, triggers_awaited,
                      triggers_pending, installed };
  bool held = false;                // an administrator holds it where it is (apt-mark hold)
  Status status = Status::not_installed;
  bool reinstall_required = false;  // its files are in an unknown state until it is installed again
  std::string version;              // in the package manager's own form

  bool operator==(const PackageRecord&) const = default;

  // Its files are on the system, finished or not; a removed package's configuration files alone
  // are not.
  bool present() const { return status != Status::not_installed && status != Status::config_files; }
  // Installed and configured, with nothing left to do.
  bool complete() const { return status == Status::installed && !reinstall_required; }
  // Its files were left half replaced: only a new installation of it makes it usable again.
  bool needs_reinstall() const { return status == Status::half_installed || reinstall_required; }
  // Unpacked but never configured, or its triggers never run: the package manager's repair
  // finishes it. A configuration that failed is not among these: run again, it fails again.
  bool needs_configuring() const {
    return !needs_reinstall() && (status == Status::unpacked || status == Status::triggers_pending);
  }
  // The package manager's word for the status, the version and the reinstall flag:
  // "half-installed at 0.5.3, reinstall required".
  std::string state_text() const {
    static constexpr std::string_view kWords[] = {"not-installed",    "config-files",     "half-installed",
                                                  "unpacked",         "half-configured",  "triggers-awaited",
                                                  "triggers-pending", "installed"};
    std::string text = std::string(kWords[static_cast<int>(status)]) + " at " + version;
    if (reinstall_required) text += ", reinstall required";
    return text;
  }
};

class PackageDatabase {
 public:
  virtual ~PackageDatabase() = default;
  // Nothing when the package manager knows no such package.
  virtual Result<std::optional<PackageRecord>> record(std::string_view package) = 0;
  virtual Result<PackageManagerState> manager_state() = 0;
  // The version a package file names for itself.
  virtual Result<std::string> file_version(const std::filesystem::path& package) = 0;
  // Two versions in the package manager's order.
  virtual std::strong_ordering compare_versions(std::string_view a, std::string_view b) const = 0;
  // The commands (name and log left to the caller) that install a package file, keeping the
  // administrator's configuration files, resolving new dependencies or refusing before the
  // installed package is touched, removing nothing and asking nothing; and that finish an
  // interrupted installation.
  virtual Job install_job(const std::filesystem::path& package) const = 0;
  virtual Job repair_job() const = 0;
};

}  // namespace kvx::platform
