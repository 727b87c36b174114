#pragma once
// Linux implementations of the clock and the machine-wide readings.
#include <filesystem>
#include <memory>

#include "platform/clock.h"
#include "platform/disk_space.h"
#include "platform/service_manager.h"
#include "platform/system_info.h"

namespace kvx::platform::os {

// CLOCK_MONOTONIC, CLOCK_REALTIME and CLOCK_BOOTTIME.
const Clock& real_clock();
// Sleeps the calling thread.
Sleeper& real_sleeper();

// Reads /proc/stat, /proc/meminfo and /proc/net/snmp below the given root.
std::unique_ptr<SystemInfo> make_system_info(const std::filesystem::path& proc_root = "/proc");

// statvfs: total = f_blocks x f_frsize, free = f_bfree x f_frsize.
std::unique_ptr<DiskSpaceReader> make_disk_space_reader();

}  // namespace kvx::platform::os
