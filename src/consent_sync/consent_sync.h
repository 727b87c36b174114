#pragma once
// Reconciles the stored consent of one scope with the server: once per run the server's state is
// fetched and merged into the local record, then a local decision the server has not acknowledged
// is sent, at most three times per sync.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "consent_store/consent_store.h"
#include "outbox/outbox.h"
#include "server_link/signed_request.h"

namespace kvx::consent_sync {

inline constexpr std::string_view kConsentPath = "/v1/devices/consent";
inline constexpr std::string_view kServerUnreachable = "server_unreachable";
inline constexpr std::string_view kServerRefused = "server_refused";
inline constexpr std::string_view kStaleRevision = "stale_revision";
// The storage error of a sync while the scope's record waits to be stored.
inline constexpr std::string_view kRecordNotStored = "consent record not stored yet";
inline constexpr int kMaxSendAttempts = 3;

// The server's view of one scope.
struct ConsentReply {
  bool granted = false;
  std::uint64_t revision = 0;
  std::string policy_version;

  bool operator==(const ConsentReply&) const = default;
};

// A JSON object with a boolean "granted", a non-negative integer "revision" and a string
// "policy_version"; anything else is "malformed response".
Result<ConsentReply> parse_consent_reply(const nlohmann::json& value);

// The POST answered 429 or 503. Its Retry-After is not used.
struct ConsentWait {
  long status = 0;
  bool operator==(const ConsentWait&) const = default;
};

// The POST answered another status of 400 or above; `code` is the body's error.code, empty when
// there is none.
struct ConsentRefusal {
  long status = 0;
  std::string code;
  bool operator==(const ConsentRefusal&) const = default;
};

using PostAnswer = std::variant<ConsentReply, ConsentWait, ConsentRefusal>;

// Sends the record's decision as a signed POST. A success answer, or the `effective` state of a
// 409 "stale_revision", gives a ConsentReply. Errors: "tls setup failed", "transport: {text}",
// "request signing failed", "malformed response".
Result<PostAnswer> post_consent_decision(server_link::ServerLink& link, consent_store::ConsentScope scope,
                                         const consent_store::ConsentRecord& record);

enum class AfterReply { Done, SendAgain };

// Applies the answer to a POST that sent `sent_revision` and `sent_granted`. A grant the server
// does not hold becomes a withdrawal to reconfirm (a telemetry one empties the outbox first); a
// withdrawal it does not hold is to be sent again with a revision above the server's. A record
// changed since sending only has its server_revision raised. Errors are storage errors.
Result<AfterReply> apply_consent_reply(consent_store::ConsentStore& store, std::uint64_t sent_revision,
                                       bool sent_granted, const ConsentReply& reply, outbox::Outbox& outbox);

// Merges the fetched server state into the stored record, saves it and sets the store's
// synced_this_run flag (without a record only the flag is set). A telemetry grant the server no
// longer holds empties the outbox first. Errors are storage errors; nothing is saved after a
// failed purge.
Status merge_fetched_consent(consent_store::ConsentStore& store, const ConsentReply& server, outbox::Outbox& outbox);

enum class SyncOutcome { Synced, ServerUnreachable, ServerRefused };

// "server_unreachable" or "server_refused"; the empty text for Synced.
std::string_view outcome_text(SyncOutcome outcome);

// The fetch (only while the store's synced_this_run flag is clear) and the send attempts; neither
// while the store's record waits to be stored (a full disk), which is a storage error. The
// fetch failing gives ServerUnreachable (no answer, 429, 503, an unreadable success answer) or
// ServerRefused (any other status of 400 or above), with nothing saved. A failed POST still gives
// Synced and leaves the record unacknowledged. Errors are storage errors (a record not saved,
// batch files not deleted). Never call it for network_probe.
Result<SyncOutcome> sync_consent(consent_store::ConsentStore& store, outbox::Outbox& outbox,
                                 server_link::ServerLink& link);

}  // namespace kvx::consent_sync
