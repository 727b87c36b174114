/*
 * checked_state validates each state the handle reports, and wait_for polls that state until a
 * deadline. restart_service chains the two, and each of its waits gets its own deadline.
 */
#include "main/service_restart.h"

namespace kvx::main_cmd {
namespace {

// The manager's own failure text is not shown: only that the call failed.
constexpr const char* kCallFailed = "IO error in winapi call";
// Upper bound of the accepted range: checked_state rejects any value above it or below
// kServiceStopped.
constexpr std::uint32_t kLastKnownState = 7;

std::unexpected<std::string> restart_failure(std::string_view cause) { return fail("service restart", cause); }

// A failed query becomes the generic call failure, and an out-of-range value becomes its own
// error, so callers compare only known states.
Result<std::uint32_t> checked_state(Result<std::uint32_t> state) {
  if (!state) return restart_failure(kCallFailed);
  if (*state < platform::kServiceStopped || *state > kLastKnownState) return restart_failure("invalid service status value");
  return *state;
}

Status wait_for(platform::ServiceHandle& service, std::uint32_t wanted, const platform::Clock& clock,
                platform::Sleeper& sleeper, std::string_view timeout_text) {
  const auto deadline = clock.monotonic() + kServiceWait;
  for (;;) {
    auto state = checked_state(service.query_state());
    if (!state) return fail(state.error());
    if (*state == wanted) return {};
    // The deadline is tested only after a query, so a service that reaches the wanted state on the
    // last poll still succeeds.
    if (clock.monotonic() >= deadline) return restart_failure(timeout_text);
    sleeper.sleep(kServicePollInterval);
  }
}

}  // namespace

Status restart_service(platform::ServiceManager& manager, const platform::Clock& clock, platform::Sleeper& sleeper) {
  auto service = manager.open_service(kServiceUnit);
  if (!service) return restart_failure(kCallFailed);
  auto state = checked_state((*service)->query_state());
  if (!state) return fail(state.error());
  // A stop is requested only from other states; a stop-pending service is just waited on, and the
  // state returned by stop() is only validated.
  if (*state != platform::kServiceStopped && *state != platform::kServiceStopPending) {
    if (auto stopped = checked_state((*service)->stop()); !stopped) return fail(stopped.error());
  }
  if (auto stopped = wait_for(**service, platform::kServiceStopped, clock, sleeper, "timed out waiting for service stop");
      !stopped) {
    return stopped;
  }
  if (!(*service)->start()) return restart_failure(kCallFailed);
  return wait_for(**service, platform::kServiceRunning, clock, sleeper,
                  "identity saved, but service did not reach Running");
}

}  // namespace kvx::main_cmd
