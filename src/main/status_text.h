#pragma once
// The text the service manager shows beside the running service, so that an administrator sees
// safe mode and its cause without reading the data folder's logs.
#include <string>

#include "common/result.h"

namespace kvx::main_cmd {

// "running", or why the run has no local model when the shipped files' check failed.
std::string running_status_text(const Status& shipped_files);

}  // namespace kvx::main_cmd
