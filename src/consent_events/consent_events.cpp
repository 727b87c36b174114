/*
 * Turns consent decisions from the service loop into stored records and keeps the snapshot for
 * local clients in step. handle_consent_decision and store_waiting_decisions both store through
 * the consent module, then refresh the snapshot and, for the telemetry scope, store false in
 * telemetry_revoked. Failures are written to errors.log rather than returned to the caller.
 */
#include "consent_events/consent_events.h"

#include <mutex>

#include "common/time_text.h"
#include "consent/consent_decisions.h"
#include "data_folder/log_files.h"

namespace kvx::consent_events {

using consent_store::ConsentScope;

DecisionOutcome handle_consent_decision(const service_cells::ConsentDecision& decision, DecisionContext& context) {
  auto& store = context.stores.of(decision.scope);
  // Only a grant is refused while the policy switches collective learning off; a withdrawal is
  // still stored.
  if (decision.scope == ConsentScope::CollectiveLearning && decision.granted &&
      context.collective_learning_switched_off) {
    (void)data_folder::append_error_log(context.logs,
                                        "collective learning grant refused: switched off by organization policy");
    return DecisionOutcome::RefusedByPolicy;
  }
  // Whatever the scope, nothing is stored when the outbox could not be opened at start-up.
  if (!context.outbox) {
    (void)data_folder::append_error_log(context.logs, "consent decision not stored: " + context.outbox.error());
    return DecisionOutcome::RetryNow;
  }
  const auto now = unix_seconds_of(context.clock.unix_nanoseconds());
  const auto recorded =
      consent::record_consent_decision(store, decision.granted, decision.policy_version, now, *context.outbox);
  if (!recorded) {
    // A failed purge comes after the record was stored: its error says so itself.
    const bool stored = recorded.error().starts_with(consent::kOutboxPurgeFailed);
    (void)data_folder::append_error_log(context.logs,
                                        stored ? recorded.error() : "consent decision not stored: " + recorded.error());
    return DecisionOutcome::RetryNow;
  }
  // Reached only on full success, so a failed purge skips both the refresh and the
  // telemetry_revoked reset.
  refresh_consent_snapshot(context.snapshot, context.stores, context.enrolled, context.clock);
  if (decision.scope == ConsentScope::Telemetry) context.telemetry_revoked->store(false);
  return DecisionOutcome::RetryNow;
}

bool store_waiting_decisions(DecisionContext& context) {
  if (!context.outbox) return false;
  bool stored_one = false;
  // Every scope is tried even after another fails, so one scope's full disk does not hold back the
  // others.
  for (auto scope : {ConsentScope::Telemetry, ConsentScope::CollectiveLearning, ConsentScope::NetworkProbe}) {
    const auto stored = consent::store_waiting_decision(context.stores.of(scope), *context.outbox);
    if (stored && *stored) {
      refresh_consent_snapshot(context.snapshot, context.stores, context.enrolled, context.clock);
      if (scope == ConsentScope::Telemetry) context.telemetry_revoked->store(false);
      stored_one = true;
    } else if (!stored && stored.error().starts_with(consent::kOutboxPurgeFailed)) {
      (void)data_folder::append_error_log(context.logs, stored.error());
      // A purge failure still counts because the record was stored, so the caller runs a delivery
      // phase at once.
      stored_one = true;
    }
    // Otherwise nothing waits, or the disk is still full, which was logged with the decision.
  }
  return stored_one;
}

void refresh_consent_snapshot(service_cells::ConsentSnapshot& snapshot, const consent_store::ConsentStores& stores,
                              bool enrolled, const platform::Clock& clock) {
  const auto now = unix_seconds_of(clock.unix_nanoseconds());
  // The states are computed before the snapshot's mutex is taken, so readers wait only for the
  // move. The network-probe store is not part of the snapshot.
  service_cells::ConsentStates states{consent::consent_state(stores.telemetry, enrolled, now),
                                      consent::consent_state(stores.collective_learning, enrolled, now)};
  std::lock_guard lock(snapshot.mutex);
  snapshot.states = std::move(states);
}

}  // namespace kvx::consent_events
