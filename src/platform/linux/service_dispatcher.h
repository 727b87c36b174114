#pragma once
// The service dispatcher on systemd: the notify protocol over NOTIFY_SOCKET, signals as controls.
#include <string>
#include <string_view>

#include "platform/service_dispatcher.h"

namespace kvx::platform::os {

// Runs the service main on the calling thread and returns when it ends. Fails at once when the
// process was not started by the service manager (no NOTIFY_SOCKET).
Status start_service_dispatcher(std::string_view service_name, const ServiceMain& service_main);

// The notify message that sets the status text: "STATUS=" and the text with every control
// character a blank, since a newline would end the assignment and start another.
std::string status_message(std::string_view text);

// Flushes standard output and error and ends the process at once, without static destructors,
// which would race threads that never stop.
[[noreturn]] void end_process(int code);

// Broken connections show up as errors of the call, never as a signal.
void ignore_broken_pipe_signal();

}  // namespace kvx::platform::os
