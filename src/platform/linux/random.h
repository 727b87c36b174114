#pragma once
#include "platform/random.h"

namespace kvx::platform::os {

// getrandom(2) without flags: blocks only until the kernel's pool is first seeded.
Random& system_random();

}  // namespace kvx::platform::os
