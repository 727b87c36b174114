#include "main/service_host.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <variant>

#include "consent_events/consent_events.h"
#include "data_folder/log_files.h"
#include "delivery/delivery_cycle.h"
#include "platform/fs.h"
#include "policy_sync/applied_policy.h"
#include "policy_sync/policy_sync.h"
#include "processes/process_list.h"
#include "release_check/update_check.h"
#include "update_staging/settle.h"

namespace kvx::main_cmd {
namespace {

// Opens the log as it appends the line, at the end of a tick that may take seconds, so a rotation
// during the tick (rename, then compress) does not take the line away with the old file.
class AppendLineWriter final : public observe::LineWriter {
 public:
  explicit AppendLineWriter(std::filesystem::path path) : path_(std::move(path)) {}
  Status write(std::string_view bytes) override { return platform::append_to_file(path_, bytes); }

 private:
  std::filesystem::path path_;
};

constexpr Duration kUpdateCheckInterval{21'600, 0};

// After the consent syncs and the batch delivery: the policy sync, when the run has a policy state.
// A collective-learning withdrawal it records asks for an early retry.
void policy_step(ServiceHost& host) {
  if (!host.policy_state) return;
  auto step = policy_sync::policy_sync_step(
      *host.policy_state, {*host.server_link, host.consent_stores.collective_learning, *host.outbox,
                           *host.protection_level, host.observer, host.logs, host.clock});
  host.applied_policy = std::move(step.applied);
  if (step.retry_in) host.schedule.retry_deadline = add_saturating(host.clock.monotonic(), *step.retry_in);
}

// The release check, then the model-pack step whatever its outcome. The delivery phase has already
// decided that the turn is due and moved the next one.
void six_hourly_turn(ServiceHost& host) {
  // A handed-over installation's end, or a deferred one, is looked at from the next delivery turn
  // on; what could not be settled is looked at again at the next check, not at every turn.
  host.installation_unsettled = release_check::update_check(host.root, *host.server_link, host.installer) !=
                                update_staging::Settlement::State::unusable;
  model_pack::model_pack_step(*host.server_link, host.model_pack, host.observer, host.safe_mode);
}

// Without an identity or an outbox the phase ends at once: the record is dropped.
void delivery_phase(ServiceHost& host, std::optional<std::string> record) {
  if (!host.has_identity()) {
    std::lock_guard lock(host.link_status->mutex);
    host.link_status->data.state = "not_activated";
  }
  if (!host.has_identity() || !host.outbox) {
    host.schedule.retry_deadline.reset();
    return;
  }
  const bool carried_record = record.has_value();
  delivery::DeliveryContext context{
      .outbox = *host.outbox,
      .link = *host.server_link,
      .telemetry = host.consent_stores.telemetry,
      .collective_learning = host.consent_stores.collective_learning,
      .telemetry_revoked = *host.telemetry_revoked,
      .upload_kib_per_day = policy_sync::upload_limit_kib(host.applied_policy),
      .budget = host.upload_budget,
      .data_root = host.root,
      .logs = host.logs,
      .clock = host.clock,
  };
  const auto result = delivery::delivery_step(context, std::move(record));
  host.schedule.retry_deadline.reset();

  policy_step(host);
  if (const auto now = host.clock.monotonic(); now >= host.schedule.next_update_check) {
    host.schedule.next_update_check = add_saturating(now, kUpdateCheckInterval);
    six_hourly_turn(host);
  }
  delivery::update_link_status(result, carried_record,
                               {.next_delivery = host.schedule.next_delivery,
                                .retry_deadline = host.schedule.retry_deadline},
                               *host.link_status, host.logs, host.clock);
}

consent_events::DecisionContext decision_context(ServiceHost& host) {
  return consent_events::DecisionContext{
      .stores = host.consent_stores,
      .outbox = host.outbox,
      .snapshot = *host.consent_snapshot,
      .telemetry_revoked = host.telemetry_revoked,
      .logs = host.logs,
      .clock = host.clock,
      .enrolled = host.has_identity(),
      .collective_learning_switched_off = policy_sync::collective_learning_switched_off(host.applied_policy),
  };
}

// A decision from the pipe: stored (or logged), and unless the policy refused it the next pass
// runs a delivery phase at once.
void handle_consent(ServiceHost& host, const service_cells::ConsentDecision& decision) {
  auto context = decision_context(host);
  if (consent_events::handle_consent_decision(decision, context) == consent_events::DecisionOutcome::RetryNow) {
    host.schedule.retry_deadline = host.clock.monotonic();
  }
}

// Decisions whose write failed (a full disk) are stored once there is space. The ones the pipe has
// queued since are handled first: they are newer, and a telemetry withdrawal among them must not
// see its revocation cleared by an older grant stored here.
void store_waiting_decisions(ServiceHost& host) {
  for (const auto& decision : host.receiver.take_decisions()) handle_consent(host, decision);
  auto context = decision_context(host);
  if (consent_events::store_waiting_decisions(context)) host.schedule.retry_deadline = host.clock.monotonic();
}

// The record names the model attached when the window closes, not one still waiting in the store.
std::optional<versions::Version> attached_model_version(const ServiceHost& host) {
  if (!host.observer.model) return std::nullopt;
  return host.observer.model->version();
}

// Waits for the earliest due time or a message; false when the loop is to end.
bool wait_for_event(ServiceHost& host) {
  auto deadline = std::min(host.schedule.next_sample, host.schedule.next_delivery);
  if (host.schedule.retry_deadline) deadline = std::min(deadline, *host.schedule.retry_deadline);
  auto received = host.receiver.receive_until(deadline);
  switch (received.kind) {
    case service_cells::Received::Kind::DeadlineReached:
      return true;
    case service_cells::Received::Kind::AllSendersGone:
      return false;
    case service_cells::Received::Kind::Message:
      break;
  }
  if (std::holds_alternative<service_cells::Stop>(*received.event)) {
    // Stop went ahead of the decisions still waiting; the channel holds at most one per scope, so
    // storing them before the loop ends is quick, and no decision a client was told of is lost.
    for (const auto& decision : host.receiver.take_decisions()) handle_consent(host, decision);
    return false;
  }
  handle_consent(host, std::get<service_cells::ConsentDecision>(*received.event));
  return true;
}

}  // namespace

OwnUse measure_own_use(const platform::Clock& clock, platform::ProcessTable& processes, std::uint32_t process_id) {
  OwnUse use;
  use.at = clock.monotonic();
  if (auto reading = processes::sample_process(processes, process_id)) use.cpu_seconds = reading->cpu_seconds;
  return use;
}

void sample_step(ServiceHost& host) {
  auto& schedule = host.schedule;
  const OwnUse now = measure_own_use(host.clock, host.processes, host.process_id);
  const Duration interval =
      choose_sample_interval(schedule.sample_interval, schedule.own_use_reference, now,
                             policy_sync::agent_cpu_percent_limit(host.applied_policy));
  schedule.own_use_reference = now;
  schedule.next_sample = add_saturating(now.at, interval);

  // No tick runs when the log cannot be opened, so nothing the tick reads (crash events among
  // them) is taken without its line.
  const auto observe = host.logs / "observe.jsonl";
  if (!platform::AppendFile::open(observe)) return;
  AppendLineWriter writer(observe);
  if (auto sample = observe::observe_tick(host.observer, writer)) batch_v1::fold(host.batch_window, *sample, host.clock);
}

void refresh_consent_snapshot(ServiceHost& host) {
  consent_events::refresh_consent_snapshot(*host.consent_snapshot, host.consent_stores, host.has_identity(), host.clock);
}

void settle_step(ServiceHost& host) {
  host.installation_unsettled = update_staging::settle_installations(host.root / "updates", host.logs, host.installer)
                                    .state == update_staging::Settlement::State::deferred;
}

void run_loop(ServiceHost& host) {
  for (;;) {
    const auto now = host.clock.monotonic();
    if (now >= host.schedule.next_sample) sample_step(host);
    if (const auto at = host.clock.monotonic(); at >= host.schedule.next_delivery) {
      host.schedule.next_delivery = add_saturating(at, host.schedule.delivery_interval);
      if (host.installation_unsettled) settle_step(host);
      delivery_phase(host, batch_v1::close(host.batch_window, host.clock, host.disks, attached_model_version(host)));
    } else if (host.schedule.retry_deadline && at >= *host.schedule.retry_deadline) {
      delivery_phase(host, std::nullopt);
    }
    store_waiting_decisions(host);
    refresh_consent_snapshot(host);
    if (!wait_for_event(host)) return;
  }
}

}  // namespace kvx::main_cmd
