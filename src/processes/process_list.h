#pragma once
// The running processes with their private memory and accumulated processor time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/processes.h"

namespace kvx::processes {

struct ProcessEntry {
  std::string name;
  double private_mib = 0;
  double cpu_seconds = 0;  // kernel plus user time since the process started
  std::uint32_t pid = 0;
};

struct ProcessReading {
  double private_mib = 0;
  double cpu_seconds = 0;
};

// Nothing when the process can't be read (ended, protected, access denied).
std::optional<ProcessReading> sample_process(platform::ProcessTable& table, std::uint32_t pid);

// In snapshot order, without pid 0 and without processes that can't be read. Only a failed snapshot
// is an error (an operating-system error text).
Result<std::vector<ProcessEntry>> list_processes(platform::ProcessTable& table);

}  // namespace kvx::processes
