#pragma once
// The running processes, in the shape of a process snapshot walked entry by entry and a per-process
// reading of memory and processor times.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace kvx::platform {

struct ProcessSnapshotEntry {
  std::uint32_t pid = 0;
  std::string name;  // the executable's file name, valid UTF-8
};

// Times in 100 ns units since the process started.
struct ProcessCounters {
  std::uint64_t private_bytes = 0;
  std::uint64_t kernel_time = 0;
  std::uint64_t user_time = 0;
};

class ProcessSnapshot {
 public:
  virtual ~ProcessSnapshot() = default;
  // The next process into `entry` (its name's storage is reused); false after the last one.
  virtual bool next(ProcessSnapshotEntry& entry) = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Only a failure to take the snapshot itself is an error (an operating-system error text). The
  // snapshot is walked while the table lives.
  virtual Result<std::unique_ptr<ProcessSnapshot>> snapshot() = 0;
  // Nothing when the process can't be read or has ended.
  virtual std::optional<ProcessCounters> read_process(std::uint32_t pid) = 0;
  // From the latest machine memory reading: without swap no process has memory swapped out, which
  // lets a table read less per process. Until told, a table assumes swap exists.
  virtual void set_swap_present(bool present) { (void)present; }
};

}  // namespace kvx::platform
