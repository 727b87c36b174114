#pragma once
// What the service loop does with a consent decision from the pipe, and the consent snapshot it
// keeps for local clients.
#include <filesystem>

#include "common/result.h"
#include "consent_store/consent_store.h"
#include "outbox/outbox.h"
#include "platform/clock.h"
#include "service_cells/service_event.h"
#include "service_cells/shared_cells.h"

namespace kvx::consent_events {

struct DecisionContext {
  consent_store::ConsentStores& stores;
  // The outbox opened at start-up, or the failure's text when it could not be opened.
  Result<outbox::Outbox>& outbox;
  service_cells::ConsentSnapshot& snapshot;
  const service_cells::TelemetryRevoked& telemetry_revoked;
  const std::filesystem::path& logs;  // errors.log lies here
  const platform::Clock& clock;
  bool enrolled;                         // the service has a device identity
  bool collective_learning_switched_off;  // the applied policy's features say collective_learning false
};

enum class DecisionOutcome {
  RefusedByPolicy,  // nothing stored; the retry deadline stays as it was
  RetryNow,         // stored or not, the next pass runs a delivery phase at once
};

// Stores the decision in its scope's store, or logs why it cannot be stored.
DecisionOutcome handle_consent_decision(const service_cells::ConsentDecision& decision, DecisionContext& context);

// Stores, in every scope, the decision left waiting by a write that failed (a full disk), and then
// does what a decision stored at once does. True when one was stored now (its outbox purge may
// have failed, which is logged): the next pass then runs a delivery phase at once, as after a
// decision. A write that fails again is not logged again.
bool store_waiting_decisions(DecisionContext& context);

// Replaces the snapshot with the telemetry and collective-learning states of now.
void refresh_consent_snapshot(service_cells::ConsentSnapshot& snapshot, const consent_store::ConsentStores& stores,
                              bool enrolled, const platform::Clock& clock);

}  // namespace kvx::consent_events
