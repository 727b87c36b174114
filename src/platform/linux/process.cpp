/*
 * Gives the process id and the running executable's path, read from the /proc/self/exe link; a
 * failed read becomes an error carrying the system's text.
 */
#include "platform/linux/process.h"

#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace kvx::platform::os {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<std::filesystem::path> running_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec.value()));
  return path;
}

}  // namespace kvx::platform::os
