#pragma once
// Local consent decisions and the consent status shown to local clients.
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "consent/consent_state.h"
#include "consent_store/consent_store.h"
#include "outbox/outbox.h"

namespace kvx::consent {

// The start of the error of a decision that was stored but whose outbox purge then failed.
inline constexpr std::string_view kOutboxPurgeFailed = "consent decision stored, outbox purge failed";

// Stores a decision with a revision above everything seen so far; a telemetry withdrawal also
// empties the outbox. Sets the store's synced_this_run flag only when everything succeeded.
Result<consent_store::ConsentRecord> record_consent_decision(consent_store::ConsentStore& store, bool granted,
                                                             std::string_view policy_version,
                                                             std::int64_t now_unix_seconds, outbox::Outbox& outbox);

// Finishes a decision whose write failed (a full disk) and which waits in the store (or another
// record left so by a load or a sync): stores it with the revision it took then, and goes on as
// record_consent_decision (a telemetry withdrawal empties the outbox, the flag is set).
// True when one was stored now, false when none waits. Errors: the write's (it still waits), or
// one starting with kOutboxPurgeFailed once it is stored.
Result<bool> store_waiting_decision(consent_store::ConsentStore& store, outbox::Outbox& outbox);

// Never fails: an unreadable or invalid record reads as no record ("disabled"). While a decision
// waits to be stored, the state is the one in effect and the version and time are the stored
// record's (none without one).
ConsentState consent_state(const consent_store::ConsentStore& store, bool enrolled, std::int64_t now_unix_seconds);

}  // namespace kvx::consent
