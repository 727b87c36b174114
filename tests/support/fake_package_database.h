#pragma once
// A package database with scripted answers; it records the packages asked about and the files
// whose version was read. Versions are ordered as dpkg orders them.
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/package_version.h"
#include "platform/package_database.h"

namespace kvx::test {

class FakePackageDatabase final : public platform::PackageDatabase {
 public:
  Result<std::optional<platform::PackageRecord>> record(std::string_view package) override {
    asked.emplace_back(package);
    return answer;
  }
  Result<platform::PackageManagerState> manager_state() override { return state_answer(); }
  Result<std::string> file_version(const std::filesystem::path& package) override {
    versions_read.push_back(package);
    return file_version_answer;
  }
  std::strong_ordering compare_versions(std::string_view a, std::string_view b) const override {
    return platform::os::compare_debian_versions(a, b);
  }
  platform::Job install_job(const std::filesystem::path& package) const override {
    return {.name = {}, .command = {"/usr/bin/apt-get", "install", package.string()}, .environment = {"A=1"}, .log = {}};
  }
  platform::Job repair_job() const override {
    return {.name = {}, .command = {"/usr/bin/dpkg", "--configure", "-a"}, .environment = {}, .log = {}};
  }

  // A package the system does not know.
  Result<std::optional<platform::PackageRecord>> answer = std::optional<platform::PackageRecord>();
  std::function<Result<platform::PackageManagerState>()> state_answer = [] {
    return Result<platform::PackageManagerState>(platform::PackageManagerState::idle);
  };
  Result<std::string> file_version_answer = std::string("0.5.4");
  std::vector<std::string> asked;
  std::vector<std::filesystem::path> versions_read;
};

// dpkg's record of an installed package of that version, or of one in another state.
inline platform::PackageRecord package_record(std::string version,
                                              platform::PackageRecord::Status status = platform::PackageRecord::Status::installed,
                                              bool reinstall_required = false) {
  return {.held = false, .status = status, .reinstall_required = reinstall_required, .version = std::move(version)};
}

}  // namespace kvx::test
