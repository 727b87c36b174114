#include "consent/consent_decisions.h"

#include <algorithm>
#include <limits>
#include <string>

#include "common/time_text.h"

namespace kvx::consent {

using consent_store::ConsentRecord;
using consent_store::ConsentScope;
using consent_store::ConsentStore;

namespace {

// A stored telemetry withdrawal leaves no batch behind.
Status purge_after_withdrawal(const ConsentStore& store, const ConsentRecord& stored, outbox::Outbox& outbox) {
  if (stored.granted || store.scope != ConsentScope::Telemetry) return {};
  if (auto purged = outbox::purge_outbox(outbox); !purged) return fail(kOutboxPurgeFailed, purged.error());
  return {};
}

}  // namespace

Result<ConsentRecord> record_consent_decision(ConsentStore& store, bool granted, std::string_view policy_version,
                                              std::int64_t now_unix_seconds, outbox::Outbox& outbox) {
  // The revision is chosen from what is stored, so nothing may be stored in between.
  auto held = consent_store::lock_consent_file(store);
  std::uint64_t seen = store.floor ? store.floor->read_consent_floor() : 0;
  if (const auto current = consent_store::load_consent_record(store)) {
    seen = std::max({seen, current->revision, current->server_revision});
  }
  ConsentRecord record;
  record.granted = granted;
  record.policy_version = std::string(policy_version);
  record.decided_at = utc_time_text(now_unix_seconds);
  // At the top of the range the revision stays: a wrapped 0 would not read back.
  record.revision = seen == std::numeric_limits<std::uint64_t>::max() ? seen : seen + 1;
  record.server_revision = seen;
  record.acknowledged = false;
  record.needs_reconfirm = false;
  // A failed write leaves the record waiting in the store, for store_waiting_decision.
  if (auto saved = consent_store::save_consent_record(store, record); !saved) return fail(saved.error());
  held.unlock();
  if (auto purged = purge_after_withdrawal(store, record, outbox); !purged) return fail(purged.error());
  store.synced_this_run = true;
  return record;
}

Result<bool> store_waiting_decision(ConsentStore& store, outbox::Outbox& outbox) {
  const auto stored = consent_store::store_waiting_consent_record(store);
  if (!stored) return fail(stored.error());
  if (!*stored) return false;
  if (auto purged = purge_after_withdrawal(store, **stored, outbox); !purged) return fail(purged.error());
  store.synced_this_run = true;
  return true;
}

ConsentState consent_state(const ConsentStore& store, bool enrolled, std::int64_t now_unix_seconds) {
  ConsentState state;
  state.updated_at = utc_time_text(now_unix_seconds);
  state.enrolled = enrolled;
  // Held over every read, so that no decision is stored or left waiting in between.
  const auto held = consent_store::lock_consent_file(store);
  const auto record = consent_store::load_consent_record(store);
  if (!record) {
    state.state = "disabled";
    return state;
  }
  const auto acknowledged_grant = [&] {
    const auto again = consent_store::load_consent_record(store);
    return again && again->granted && again->acknowledged;
  };
  if (enrolled && store.synced_this_run && acknowledged_grant()) {
    state.state = "enabled";
  } else if (record->needs_reconfirm) {
    state.state = "reconfirm";
  } else if (record->granted) {
    state.state = "pending";
  } else {
    state.state = "disabled";
  }
  // A decision waiting for space is not stored: the version and time shown are the stored record's.
  const auto shown = consent_store::waiting_consent_record(store) ? consent_store::stored_consent_record(store) : record;
  if (shown) {
    state.policy_version = shown->policy_version;
    state.decided_at = shown->decided_at;
  }
  return state;
}

}  // namespace kvx::consent
