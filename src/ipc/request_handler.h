#pragma once
// One request line in, one reply line out (without its newline).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "consent_store/consent_scope.h"
#include "ipc/pipe_server.h"

namespace kvx::ipc {

// Who sent the request, as the transport established it when the client connected.
struct Caller {
  bool administrator = false;
  std::optional<std::uint32_t> user;  // from the peer credentials; nothing when unknown
};

// Parses and dispatches the request with the recent findings locked throughout.
std::string handle_pipe_request(std::string_view request, PipeServer& server, const Caller& caller);

// {"error":<code>,"ok":false}
std::string build_error_reply(std::string_view code);

// Hands a checked decision to the service loop; a telemetry withdrawal takes effect at once.
// Fails with "unavailable" when the loop no longer receives.
Status forward_consent_decision(PipeServer& server, consent_store::ConsentScope scope, bool granted,
                                std::string_view policy_version);

}  // namespace kvx::ipc
