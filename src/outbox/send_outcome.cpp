/*
 * Formats the way a delivery cycle ended as the short text logged for it, wrapping a wait's
 * duration or a quoted denial text in the shape shown.
 */
#include "outbox/send_outcome.h"

#include "common/debug_text.h"

namespace kvx::outbox {

std::string send_stop_text(const SendStop& stop) {
  switch (stop.kind) {
    case SendStop::Kind::Empty:
      return "Empty";
    case SendStop::Kind::Wait:
      return "Wait(" + debug_duration(stop.wait) + ")";
    case SendStop::Kind::Unauthenticated:
      return "Unauthenticated";
    case SendStop::Kind::ConsentRequired:
      return "ConsentRequired";
  }
  // Reached only for a value outside the enum's four kinds, which falls back to Empty.
  return "Empty";
}

std::string send_outcome_text(const SendOutcome& outcome) {
  if (outcome.kind == SendOutcome::Kind::Denied) return "Denied(" + debug_quoted(outcome.denied) + ")";
  return "Sent(" + send_stop_text(outcome.stop) + ")";
}

}  // namespace kvx::outbox
