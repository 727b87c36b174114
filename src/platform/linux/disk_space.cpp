/*
 * Reads a file system's size and free space with statvfs, multiplying its block counts by the
 * fragment size in 128-bit arithmetic and clamping each product to the 64-bit range.
 */
#include <sys/statvfs.h>

#include <cerrno>

#include "common/os_error.h"
#include "platform/linux/system.h"

namespace kvx::platform::os {
namespace {

class StatvfsDiskSpace final : public DiskSpaceReader {
 public:
  Result<DiskSpace> disk_space(const std::filesystem::path& path) override {
    struct statvfs figures {};
    // The error is the text of errno from statvfs.
    if (::statvfs(path.c_str(), &figures) != 0) return fail(os_error_text(errno));
    // f_frsize is the unit of f_blocks and f_bfree; widening it first means the product cannot
    // wrap.
    const auto block = static_cast<unsigned __int128>(figures.f_frsize);
    return DiskSpace{saturate(block * figures.f_blocks), saturate(block * figures.f_bfree)};
  }

 private:
  static std::uint64_t saturate(unsigned __int128 bytes) {
    return bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
  }
};

}  // namespace

std::unique_ptr<DiskSpaceReader> make_disk_space_reader() { return std::make_unique<StatvfsDiskSpace>(); }

}  // namespace kvx::platform::os
