/*
 * Builds the load snapshot from processor times read twice a pause apart, a disk counter query
 * primed before that pause and sampled after it, one memory status reading and the system disk's
 * free space. The disk query is opened and primed before the first processor reading so that both
 * figures span the same pause. Only the processor and memory readings can fail the whole snapshot;
 * the disk figures turn into null.
 */
#include "flow/system_snapshot.h"

#include <optional>
#include <utility>

#include "sensors/counters.h"

namespace kvx::flow {
namespace {

constexpr std::uint64_t kMib = 1ULL << 20;

// Busy share of the processors between two readings; kernel time includes idle time.
std::optional<double> processor_percent(const platform::ProcessorTimes& before, const platform::ProcessorTimes& after) {
  // A counter that went backwards gives no figure rather than a negative one. Kernel up 300, user
  // up 100 and idle up 200 give a total of 400, busy 200, 50 percent.
  if (after.idle < before.idle || after.kernel < before.kernel || after.user < before.user) return std::nullopt;
  const double idle = static_cast<double>(after.idle - before.idle);
  const double total = static_cast<double>(after.kernel - before.kernel) + static_cast<double>(after.user - before.user);
  if (total == 0) return std::nullopt;
  const double busy = total - idle;
  return (busy < 0 ? 0.0 : busy) * 100.0 / total;
}

}  // namespace

std::optional<double> system_disk_used_percent(platform::DiskSpaceReader& disks) {
  const auto space = disks.disk_space(kSystemDisk);
  if (!space || space->total_bytes == 0) return std::nullopt;
  // Free space above the total counts as nothing used; 100 GiB total with 25 GiB free gives 75
  // percent.
  const std::uint64_t used = space->free_bytes > space->total_bytes ? 0 : space->total_bytes - space->free_bytes;
  return static_cast<double>(used) * 100.0 / static_cast<double>(space->total_bytes);
}

Result<json::Value> system_snapshot(SnapshotSources& sources) {
  // A disk query of its own, never the observer's; without one there is no busy figure.
  std::optional<sensors::DiskCounters> disk;
  if (auto opened = sensors::open_disk_counters(sources.pdh)) {
    disk = std::move(*opened);
    (void)sensors::sample_disk_counters(*disk);
  }

  const auto before = sources.system.system_times();
  if (!before) return fail(before.error());
  sources.pause(kSnapshotInterval);
  const auto after = sources.system.system_times();
  if (!after) return fail(after.error());

  std::optional<double> disk_busy;
  if (disk) {
    // A failed priming collect leaves this as the priming call, which gives no figures.
    if (auto sample = sensors::sample_disk_counters(*disk); sample && *sample) disk_busy = (*sample)->busy_percent;
  }

  const auto memory = sources.system.memory_status();
  if (!memory) return fail(memory.error());
  // Whole mebibytes, rounded down; used is clamped at 0 should the rounded available figure exceed
  // the total.
  const std::uint64_t total_mib = memory->total_phys / kMib;
  const std::uint64_t available_mib = memory->avail_phys / kMib;

  auto snapshot = json::Value::object();
  snapshot.set("cpu_percent", json::decimal(processor_percent(*before, *after), 1));
  snapshot.set("disk_busy_percent", json::decimal(disk_busy, 1));
  snapshot.set("disk_used_percent", json::decimal(system_disk_used_percent(sources.disks), 1));
  snapshot.set("memory_percent", memory->memory_load);
  snapshot.set("memory_total_mib", total_mib);
  snapshot.set("memory_used_mib", total_mib > available_mib ? total_mib - available_mib : 0);
  return snapshot;
}

}  // namespace kvx::flow
