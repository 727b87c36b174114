#pragma once
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/disk_space.h"

namespace kvx::test {

// Fixed figures for every path, or an error when they are unset; records the paths asked for.
class FakeDiskSpace final : public platform::DiskSpaceReader {
 public:
  Result<platform::DiskSpace> disk_space(const std::filesystem::path& path) override {
    paths.push_back(path);
    if (!space) return fail("No such file or directory (os error 2)");
    return *space;
  }
  std::optional<platform::DiskSpace> space = platform::DiskSpace{1000, 666};
  std::vector<std::filesystem::path> paths;
};

}  // namespace kvx::test
