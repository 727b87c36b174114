#include "main/status_text.h"

namespace kvx::main_cmd {

std::string running_status_text(const Status& shipped_files) {
  if (shipped_files) return "running";
  return "running without the local model (safe mode): integrity check failed: " + shipped_files.error();
}

}  // namespace kvx::main_cmd
