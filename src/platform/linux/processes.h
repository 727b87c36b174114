#pragma once
// The process table over /proc: one directory walk per snapshot, /proc/[pid]/stat for the state and
// the processor times, /proc/[pid]/status for the private memory (/proc/[pid]/statm when there is no
// swap), the exe link for the name (read again only when a process is new or its comm changed).
#include <filesystem>
#include <memory>

#include "platform/processes.h"

namespace kvx::platform::os {

std::unique_ptr<ProcessTable> make_process_table(const std::filesystem::path& proc_root = "/proc");

}  // namespace kvx::platform::os
