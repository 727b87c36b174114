#pragma once
// The system's service manager, as the restart after activation uses it. States are numbered
// as the restart logic counts them; a state the manager reports that maps to none is 0.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"

namespace kvx::platform {

inline constexpr std::uint32_t kServiceStateUnknown = 0;
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

// One installed service, opened by name.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual Result<std::uint32_t> query_state() = 0;
  // Asks the service to stop and returns the state it then reports.
  virtual Result<std::uint32_t> stop() = 0;
  virtual Status start() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Fails when the manager cannot be reached, the service is not installed or access is denied.
  virtual Result<std::unique_ptr<ServiceHandle>> open_service(std::string_view name) = 0;
};

// Waiting between polls; injected so tests do not wait.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds length) = 0;
};

}  // namespace kvx::platform
