#pragma once
// libcurl, loaded at the first exchange with the backend.
#include "platform/dynamic_library.h"

namespace kvx::server_link {

// What opens libcurl, set once at start; until then libcurl counts as missing.
void use_library_loader(const platform::LibraryLoader& loader);

}  // namespace kvx::server_link
