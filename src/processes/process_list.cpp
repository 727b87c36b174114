/*
 * Lists the running processes from a platform snapshot, reading each one's private memory and
 * processor time through the same process table.
 */
#include "processes/process_list.h"

#include <utility>

namespace kvx::processes {

std::optional<ProcessReading> sample_process(platform::ProcessTable& table, std::uint32_t pid) {
  const auto counters = table.read_process(pid);
  if (!counters) return std::nullopt;
  // Bytes to MiB and 100-ns ticks to seconds: 2,097,152 bytes gives 2.0 and 15,000,000 ticks gives
  // 1.5.
  return ProcessReading{
      static_cast<double>(counters->private_bytes) / 1048576.0,
      static_cast<double>(counters->kernel_time + counters->user_time) / 10'000'000.0,
  };
}

Result<std::vector<ProcessEntry>> list_processes(platform::ProcessTable& table) {
  auto snapshot = table.snapshot();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  std::vector<ProcessEntry> list;
  platform::ProcessSnapshotEntry entry;
  while ((*snapshot)->next(entry)) {
    // Pid 0 is skipped before any read is tried.
    if (entry.pid == 0) continue;
    const auto reading = sample_process(table, entry.pid);
    // A process that ended or can't be opened between snapshot and read is left out, not an error.
    if (!reading) continue;
    list.push_back({entry.name, reading->private_mib, reading->cpu_seconds, entry.pid});
  }
  return list;
}

}  // namespace kvx::processes
