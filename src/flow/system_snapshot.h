#pragma once
// The computer's load over 400 ms, for the pipe's load operation, and the used share of the
// system disk, which each telemetry batch also carries.
#include <functional>
#include <optional>

#include "common/duration.h"
#include "common/result.h"
#include "json/writer.h"
#include "platform/disk_space.h"
#include "platform/pdh.h"
#include "platform/system_info.h"

namespace kvx::flow {

// The system disk's figures are those of the root file system.
inline constexpr const char* kSystemDisk = "/";
inline constexpr Duration kSnapshotInterval{0, 400'000'000};

struct SnapshotSources {
  platform::SystemInfo& system;
  platform::Pdh& pdh;
  platform::DiskSpaceReader& disks;
  // Waits out the interval between the two readings; production sleeps.
  std::function<void(Duration)> pause = sleep_for;
};

// Used share of the system disk in percent; nothing when its figures cannot be read or its size is 0.
std::optional<double> system_disk_used_percent(platform::DiskSpaceReader& disks);

// The snapshot object. Only the processor-time and memory readings can fail it (with their
// operating-system error); the counters and the disk figure degrade to null.
Result<json::Value> system_snapshot(SnapshotSources& sources);

}  // namespace kvx::flow
