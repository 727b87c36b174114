#pragma once
#include <cstdint>

#include "common/result.h"

namespace kvx::platform {

// Machine-wide processor times in 100 ns units; kernel time includes idle time.
struct ProcessorTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

struct MemoryStatus {
  std::uint32_t memory_load = 0;  // percent in use
  std::uint64_t total_phys = 0;
  std::uint64_t avail_phys = 0;
  std::uint64_t total_page_file = 0;
  std::uint64_t avail_page_file = 0;
  bool swap_present = true;  // false only when the reading shows no swap space at all
};

struct TcpStatistics {
  std::uint64_t out_segments = 0;
  std::uint32_t retransmitted_segments = 0;
};

enum class AddressFamily : int { inet = 2, inet6 = 23 };

// Machine-wide readings. Errors are operating-system error texts.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  virtual Result<ProcessorTimes> system_times() = 0;
  virtual Result<MemoryStatus> memory_status() = 0;
  virtual Result<TcpStatistics> tcp_statistics(AddressFamily family) = 0;
};

}  // namespace kvx::platform
