/*
 * Runs the console command, which takes a number of observer samples and prints them. The
 * arguments give the sample count and interval, with defaults of 3 and 1000 ms. The observer is
 * built from ProcessSources, and each tick writes its line through StdoutWriter.
 */
#include "main/console.h"

#include <cerrno>
#include <cstdio>

#include "common/os_error.h"
#include "common/text.h"
#include "main/process_sources.h"
#include "observe/observer.h"

namespace kvx::main_cmd {
namespace {

class StdoutWriter final : public observe::LineWriter {
 public:
  Status write(std::string_view bytes) override {
    // Flushing after every write makes each line appear at once; a short write or a failed flush
    // becomes the errno text.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
      return fail(os_error_text(errno));
    }
    return {};
  }
};

}  // namespace

ConsoleArguments parse_console_arguments(std::optional<std::string_view> samples,
                                         std::optional<std::string_view> interval_ms) {
  ConsoleArguments arguments;
  if (!samples) return arguments;
  // The parse is capped at UINT32_MAX so the cast cannot lose bits; an invalid value keeps the
  // default of 3.
  if (auto n = parse_unsigned(*samples, UINT32_MAX)) arguments.samples = static_cast<std::uint32_t>(*n);
  if (interval_ms) {
    if (auto ms = parse_unsigned(*interval_ms)) arguments.interval = Duration::from_milliseconds(*ms);
  }
  return arguments;
}

int run_console(const ConsoleArguments& arguments) {
  ProcessSources sources;
  auto observer = observe::new_observer(arguments.interval, sources.observer_sources());
  StdoutWriter writer;
  // With 0 samples nothing runs and the exit code is 0. The interval falls only between ticks, so
  // 3 samples sleep twice.
  for (std::uint64_t tick = 1; tick <= arguments.samples; ++tick) {
    // The first failed tick stops the run with exit code 1.
    if (auto sample = observe::observe_tick(observer, writer); !sample) {
      std::fprintf(stderr, "sample failed: %s\n", sample.error().c_str());
      return 1;
    }
    if (tick < arguments.samples) sleep_for(arguments.interval);
  }
  return 0;
}

}  // namespace kvx::main_cmd
