#pragma once
// Performance counters over /proc and /sys: the disk totals of /proc/diskstats for the disks of
// /sys/block that are not virtual and have a medium (eMMC boot and RPMB areas left out), the
// graphics cards of /sys/class/drm and the zones of /sys/class/thermal.
#include <filesystem>
#include <memory>

#include "platform/clock.h"
#include "platform/pdh.h"

namespace kvx::platform::os {

// The rate counters take their time base from the clock's monotonic time; the clock outlives the
// queries.
std::unique_ptr<Pdh> make_pdh(const std::filesystem::path& proc_root, const std::filesystem::path& sys_root,
                              const Clock& clock);
// The real /proc, /sys and monotonic clock.
std::unique_ptr<Pdh> make_pdh();

}  // namespace kvx::platform::os
