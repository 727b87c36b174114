/*
 * Tells the root-only test macro whether the effective user id is 0 and whether CI is exactly
 * "true".
 */
#include "support/root_only.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace kvx::test {

bool running_as_root() { return ::geteuid() == 0; }

bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace kvx::test
