#pragma once
// The service control handler: turns control codes into messages for the service loop.
#include <atomic>
#include <cstdint>

#include "service_cells/service_events.h"

namespace kvx::main_cmd {

// STOP and SHUTDOWN set `stopping`, send Stop (a failed send is ignored) and answer 0; INTERROGATE
// answers 0; everything else answers 120. Never waits and never reports a status itself.
std::uint32_t service_control_handler(std::uint32_t control, const service_cells::ServiceEventSender& sender,
                                      std::atomic<bool>& stopping);

}  // namespace kvx::main_cmd
