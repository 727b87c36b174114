#pragma once
#include "platform/process_launcher.h"

namespace kvx::platform::os {

// posix_spawn with the agent's environment and no descriptor beyond standard input, output and
// error; a thread of its own reaps the child, so no zombie stays behind.
ProcessLauncher& process_launcher();

}  // namespace kvx::platform::os
