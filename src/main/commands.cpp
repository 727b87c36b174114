/*
 * Dispatches the command line after process-wide set-up. The broken-pipe signal is ignored, the
 * locked-memory pool is limited, and the system library loader is installed for ICU and libcurl.
 * All of this must happen before any command runs, because the modules open those libraries the
 * first time they use them. The first argument then selects console, service or one of the
 * identity commands, and a missing or unknown command prints usage and returns 2.
 */
#include "main/commands.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "crypto/locked_memory.h"
#include "main/console.h"
#include "main/identity_commands.h"
#include "main/service.h"
#include "platform/linux/dynamic_library.h"
#include "platform/linux/service_dispatcher.h"
#include "server_link/curl_loader.h"
#include "unicode/icu.h"

namespace kvx::main_cmd {
namespace {

constexpr std::string_view kUsage =
    "usage: kvx-agent console [samples] [interval_ms] | kvx-agent service | kvx-agent enroll | kvx-agent forget-device\n";

int usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

// A missing argument is nullopt, not an empty view; comparing nullopt with "console" is false, so
// a bare call falls through to usage.
std::optional<std::string_view> argument(int argc, char** argv, int index) {
  if (index >= argc) return std::nullopt;
  return std::string_view(argv[index]);
}

}  // namespace

int run_program(int argc, char** argv) {
  // A closed output shows up as a failed write, never as a signal.
  platform::os::ignore_broken_pipe_signal();
  crypto::limit_locked_memory_pool();
  // ICU and libcurl are opened at their first use, deep in the modules: through the system's loader.
  unicode::use_library_loader(platform::os::system_library_loader());
  server_link::use_library_loader(platform::os::system_library_loader());
  const auto command = argument(argc, argv, 1);
  if (command == "console") {
    return run_console(parse_console_arguments(argument(argc, argv, 2), argument(argc, argv, 3)));
  }
  if (command == "service") return run_service_command();
  if (command == "enroll") return run_identity_command(run_enroll);
  if (command == "activate") {
    const auto path = argument(argc, argv, 2);
    // The path may be absent; run_activate reports that itself. The lambda copies the view, which
    // points into argv.
    return run_identity_command([path](IdentitySystem& system) { return run_activate(system, path); });
  }
  if (command == "forget-device") return run_identity_command(run_forget_device);
  return usage();
}

}  // namespace kvx::main_cmd
