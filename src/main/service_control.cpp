/*
 * Maps the dispatcher's control codes onto the service loop's stop path and answers with the
 * dispatcher's result codes.
 */
#include "main/service_control.h"

#include "platform/service_dispatcher.h"

namespace kvx::main_cmd {

std::uint32_t service_control_handler(std::uint32_t control, const service_cells::ServiceEventSender& sender,
                                      std::atomic<bool>& stopping) {
  switch (control) {
    case platform::kControlStop:
    case platform::kControlShutdown:
      // The flag is set before Stop is sent, so the probe, installer and server link that poll it
      // see the stop even when the send fails.
      stopping.store(true);
      (void)sender.send(service_cells::Stop{});
      return platform::kNoError;
    case platform::kControlInterrogate:
      return platform::kNoError;
    default:
      return platform::kErrorCallNotImplemented;
  }
}

}  // namespace kvx::main_cmd
