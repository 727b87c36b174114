#pragma once
// The messages that reach the service loop from the control handler and the pipe server.
#include <string>
#include <variant>

#include "consent_store/consent_scope.h"

namespace kvx::service_cells {

// One local consent decision on its way to the loop.
struct ConsentDecision {
  std::string policy_version;  // as the client sent it
  consent_store::ConsentScope scope = consent_store::ConsentScope::Telemetry;
  bool granted = false;

  bool operator==(const ConsentDecision&) const = default;
};

struct Stop {
  bool operator==(const Stop&) const = default;
};

using ServiceEvent = std::variant<Stop, ConsentDecision>;

}  // namespace kvx::service_cells
