#pragma once
// The restart after activation, so the running service reads the new identity: stop, wait until
// stopped, start, wait until running, polling every 100 ms for at most 30 s each way.
#include <chrono>

#include "common/result.h"
#include "platform/clock.h"
#include "platform/service_manager.h"

namespace kvx::main_cmd {

inline constexpr const char* kServiceUnit = "kestovane.service";
inline constexpr std::chrono::milliseconds kServicePollInterval{100};
inline constexpr std::chrono::seconds kServiceWait{30};

// Every error reads "service restart: " and its cause.
Status restart_service(platform::ServiceManager& manager, const platform::Clock& clock, platform::Sleeper& sleeper);

}  // namespace kvx::main_cmd
