#pragma once
// The service control manager as the service sees it: a dispatcher that runs the service's main
// function, a control handler that receives control codes, and status reports.
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/result.h"

namespace kvx::platform {

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPowerEvent = 13;
inline constexpr std::uint32_t kControlPreshutdown = 15;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

enum class ServiceState { running, stopped };

// Answers a control code with a Windows error code; runs on the dispatcher's control thread.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // The handler stays registered until the process ends.
  virtual Status register_handler(std::string_view service_name, ControlHandler handler) = 0;
  virtual Status report_status(ServiceState state) = 0;
  // The text the service manager shows beside the state, until the next one.
  virtual Status report_status_text(std::string_view text) = 0;
};

using ServiceMain = std::function<void(ServiceControl& control)>;

}  // namespace kvx::platform
