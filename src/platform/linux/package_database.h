#pragma once
#include <chrono>
#include <filesystem>

#include "platform/package_database.h"

namespace kvx::platform::os {

// How long an installation waits for the package manager's lock that another (an administrator's
// apt) holds, before it gives up.
inline constexpr std::chrono::seconds kPackageLockWait{180};

// dpkg's folder, defined in one place so that the binary holds it whole in every build (package
// checks look for it there).
extern const char kDpkgAdminFolder[];

// Where dpkg's programs and its folder (its journal and its locks) are.
struct DpkgPaths {
  std::filesystem::path query = "/usr/bin/dpkg-query";
  std::filesystem::path deb = "/usr/bin/dpkg-deb";
  std::filesystem::path admin = kDpkgAdminFolder;
};

// dpkg's record as dpkg-query reads it: the status file together with the changes dpkg has not
// merged into it yet, without taking dpkg's lock, so a running apt neither blocks nor misleads it.
// Package files are read with dpkg-deb, installed with apt-get, repaired with dpkg itself.
class DpkgDatabase final : public PackageDatabase {
 public:
  explicit DpkgDatabase(DpkgPaths paths = {}) : paths_(std::move(paths)) {}

  Result<std::optional<PackageRecord>> record(std::string_view package) override;
  Result<PackageManagerState> manager_state() override;
  Result<std::string> file_version(const std::filesystem::path& package) override;
  std::strong_ordering compare_versions(std::string_view a, std::string_view b) const override;
  Job install_job(const std::filesystem::path& package) const override;
  Job repair_job() const override;

 private:
  DpkgPaths paths_;
};

PackageDatabase& package_database();

}  // namespace kvx::platform::os
