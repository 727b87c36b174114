#pragma once
// systemd's manager over D-Bus: a unit's ActiveState inactive or failed is stopped, activating is
// start-pending, deactivating is stop-pending, active or reloading is running, anything else is 0.
#include <memory>
#include <optional>
#include <string>

#include "platform/service_manager.h"

namespace kvx::platform::os {

// The system bus, or the bus at `address` (a D-Bus address such as "unix:path=...").
std::unique_ptr<ServiceManager> make_systemd_service_manager(std::optional<std::string> address = std::nullopt);

}  // namespace kvx::platform::os
