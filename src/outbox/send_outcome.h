#pragma once
// How a delivery cycle that ended without an error ended, and the text uplink.log shows for it.
#include <string>
#include <utility>

#include "common/duration.h"

namespace kvx::outbox {

// Why the work on the pending files stopped.
struct SendStop {
  enum class Kind { Empty, Wait, Unauthenticated, ConsentRequired };
  Kind kind = Kind::Empty;
  Duration wait;  // for Wait: the time until the next attempt, at least 1 s

  static SendStop empty() { return {}; }
  static SendStop wait_for(Duration d) { return {Kind::Wait, d}; }
  static SendStop unauthenticated() { return {Kind::Unauthenticated, {}}; }
  static SendStop consent_required() { return {Kind::ConsentRequired, {}}; }
  bool operator==(const SendStop&) const = default;
};

struct SendOutcome {
  enum class Kind { Denied, Sent };
  Kind kind = Kind::Sent;
  std::string denied;  // for Denied: "server_unreachable", "server_refused", "no_consent", "consent_pending"
  SendStop stop;       // for Sent

  static SendOutcome denied_by(std::string text) { return {Kind::Denied, std::move(text), {}}; }
  static SendOutcome sent(SendStop stop) { return {Kind::Sent, {}, stop}; }
  bool operator==(const SendOutcome&) const = default;
};

// Empty, Wait(37.5s), Unauthenticated, ConsentRequired.
std::string send_stop_text(const SendStop& stop);
// Sent(...) with the stop's text, or Denied("...") with the outcome text quoted.
std::string send_outcome_text(const SendOutcome& outcome);

}  // namespace kvx::outbox
