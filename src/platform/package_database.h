#pragma once
// What the system's package manager records of a package.
#include <string_view>

#include "common/result.h"

namespace kvx::platform {

class PackageDatabase {
 public:
  virtual ~PackageDatabase() = default;
  // Whether an administrator holds the package where it is (apt-mark hold), so that no installer
  // may change it; a package the system does not know is not held.
  virtual Result<bool> is_held(std::string_view package) = 0;
};

}  // namespace kvx::platform
