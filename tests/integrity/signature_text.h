#pragma once

#include <filesystem>
#include <string>

namespace kvx::integrity {

// The check's text for a file whose signature the system rejected with status.
inline std::string invalid(const std::filesystem::path& path, const char* status) {
  return path.string() + ": signature not valid (0x" + status + ")";
}

}  // namespace kvx::integrity
