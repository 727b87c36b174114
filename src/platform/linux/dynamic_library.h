#pragma once
#include "platform/dynamic_library.h"

namespace kvx::platform::os {

// dlopen(3) with every symbol bound at once and the library never unmapped.
const LibraryLoader& system_library_loader();

}  // namespace kvx::platform::os
