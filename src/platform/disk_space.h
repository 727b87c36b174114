#pragma once
#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace kvx::platform {

// Size and free space of the file system holding a path, in bytes. The free figure counts every
// free block, including those kept for the administrator.
struct DiskSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
};

// Errors are operating-system error texts.
class DiskSpaceReader {
 public:
  virtual ~DiskSpaceReader() = default;
  virtual Result<DiskSpace> disk_space(const std::filesystem::path& path) = 0;
};

}  // namespace kvx::platform
