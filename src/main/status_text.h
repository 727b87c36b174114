#pragma once
// The text the service manager shows beside the running service, so that an administrator sees
// safe mode and its cause without reading the data folder's logs.
#include <string>
#include <string_view>

namespace kvx::main_cmd {

// Why the run has no local model, from the failed shipped files' check.
std::string safe_mode_status_text(std::string_view integrity_failure);

}  // namespace kvx::main_cmd
