// Set before main, as the agent sets it first thing in its own.
#include "platform/linux/dynamic_library.h"
#include "server_link/curl_loader.h"
#include "unicode/icu.h"

namespace {

[[maybe_unused]] const bool set = [] {
  kvx::unicode::use_library_loader(kvx::platform::os::system_library_loader());
  kvx::server_link::use_library_loader(kvx::platform::os::system_library_loader());
  return true;
}();

}  // namespace
