#include "platform/linux/process.h"

#include <unistd.h>

namespace kvx::platform::os {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace kvx::platform::os
