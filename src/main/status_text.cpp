/*
 * Builds safe mode's status line by appending the integrity failure's text to a fixed prefix.
 */
#include "main/status_text.h"

namespace kvx::main_cmd {

std::string safe_mode_status_text(std::string_view integrity_failure) {
  return "running without the local model (safe mode): integrity check failed: " + std::string(integrity_failure);
}

}  // namespace kvx::main_cmd
