#pragma once
#include <optional>
#include <string_view>

#include "common/duration.h"

namespace kvx::main_cmd {

struct ConsoleArguments {
  std::uint32_t samples = 3;
  Duration interval = Duration::from_milliseconds(1000);
};

// samples and interval_ms, each falling back to its default when missing or invalid; the interval
// is read only when samples is given.
ConsoleArguments parse_console_arguments(std::optional<std::string_view> samples,
                                         std::optional<std::string_view> interval_ms);

// Runs the ticks, printing one line each on standard output; returns the exit code.
int run_console(const ConsoleArguments& arguments);

}  // namespace kvx::main_cmd
