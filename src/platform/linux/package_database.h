#pragma once
#include <filesystem>

#include "platform/package_database.h"

namespace kvx::platform::os {

// dpkg's record as dpkg-query reads it: the status file together with the changes dpkg has not
// merged into it yet, without taking dpkg's lock, so a running apt neither blocks nor misleads it.
class DpkgDatabase final : public PackageDatabase {
 public:
  explicit DpkgDatabase(std::filesystem::path query = "/usr/bin/dpkg-query") : query_(std::move(query)) {}
  Result<bool> is_held(std::string_view package) override;

 private:
  std::filesystem::path query_;
};

PackageDatabase& package_database();

}  // namespace kvx::platform::os
