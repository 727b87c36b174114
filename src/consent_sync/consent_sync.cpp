#include "consent_sync/consent_sync.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "consent_sync/consent_reply.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kvx::consent_sync {
namespace {

using consent_store::ConsentRecord;
using consent_store::ConsentScope;
using consent_store::ConsentStore;

// A server may answer any revision up to 2^64-1; one above it stays there instead of wrapping to
// 0, which no record may hold.
std::uint64_t one_above(std::uint64_t revision) {
  return revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
}

bool is_wait(long status) { return status == 429 || status == 503; }

Status purge_if_telemetry(const ConsentStore& store, outbox::Outbox& outbox) {
  if (store.scope != ConsentScope::Telemetry) return {};
  if (auto purged = outbox::purge_outbox(outbox); !purged) return fail(purged.error());
  return {};
}

// The server's state of the scope, or why there is none this time.
std::variant<ConsentReply, SyncOutcome> fetch_server_consent(server_link::ServerLink& link, ConsentScope scope) {
  const std::string query = "?scope=" + std::string(consent_store::scope_text(scope));
  server_link::SignedRequest request;
  request.method = "GET";
  request.path = kConsentPath;
  request.query = query;
  request.content_type = std::nullopt;
  const auto answer = server_link::send_signed(link, request);
  if (!answer || is_wait(answer->status)) return SyncOutcome::ServerUnreachable;
  if (answer->status >= 400) return SyncOutcome::ServerRefused;
  auto reply = read_consent_reply(json::parse_untrusted_text(answer->body), PolicyVersion::Optional);
  if (!reply) return SyncOutcome::ServerUnreachable;
  return std::move(*reply);
}

std::string decision_body(ConsentScope scope, const ConsentRecord& record) {
  return json::Value::object()
      .set("decided_at", record.decided_at)
      .set("granted", record.granted)
      .set("policy_version", record.policy_version)
      .set("revision", record.revision)
      .set("scope", consent_store::scope_text(scope))
      .dump();
}

}  // namespace

Status merge_fetched_consent(ConsentStore& store, const ConsentReply& server, outbox::Outbox& outbox) {
  const auto held = consent_store::lock_consent_file(store);
  auto record = consent_store::load_consent_record(store);
  if (!record) {
    store.synced_this_run = true;
    return {};
  }
  record->server_revision = std::max(record->server_revision, server.revision);
  if (!record->acknowledged) {
    // A local decision waiting to be sent: it goes out above everything the server has seen.
    record->revision = std::max(record->revision, one_above(record->server_revision));
  } else if (!record->granted) {
    if (server.granted || server.revision < record->revision) {
      record->revision = one_above(record->server_revision);
      record->acknowledged = false;
    }
  } else if (!server.granted || server.policy_version != record->policy_version ||
             server.revision < record->revision) {
    // The server no longer holds this grant.
    if (auto purged = purge_if_telemetry(store, outbox); !purged) return purged;
    record->granted = false;
    record->acknowledged = true;
    record->needs_reconfirm = true;
  } else {
    record->revision = server.revision;
  }
  if (auto saved = consent_store::save_consent_record(store, *record); !saved) return saved;
  store.synced_this_run = true;
  return {};
}

Result<PostAnswer> post_consent_decision(server_link::ServerLink& link, ConsentScope scope,
                                         const ConsentRecord& record) {
  const std::string body = decision_body(scope, record);
  server_link::SignedRequest request;
  request.path = kConsentPath;
  request.body = body;
  auto answer = server_link::send_signed(link, request);
  if (!answer) return fail(answer.error());
  const auto value = json::parse_untrusted_text(answer->body);
  if (answer->status < 400) {
    if (value.is_discarded()) return fail(std::string(server_link::kMalformedResponse));
    auto reply = parse_consent_reply(value);
    if (!reply) return fail(reply.error());
    return std::move(*reply);
  }
  if (is_wait(answer->status)) return ConsentWait{answer->status};
  std::string code = server_link::answer_error_code(value);
  if (answer->status == 409 && code == kStaleRevision) {
    const auto effective = value.find("effective");
    if (effective == value.end()) return fail(std::string(server_link::kMalformedResponse));
    auto reply = parse_consent_reply(*effective);
    if (!reply) return fail(reply.error());
    return std::move(*reply);
  }
  return ConsentRefusal{answer->status, std::move(code)};
}

Result<AfterReply> apply_consent_reply(ConsentStore& store, std::uint64_t sent_revision, bool sent_granted,
                                       const ConsentReply& reply, outbox::Outbox& outbox) {
  const auto held = consent_store::lock_consent_file(store);
  auto record = consent_store::load_consent_record(store);
  if (!record) return AfterReply::Done;
  record->server_revision = std::max(record->server_revision, reply.revision);
  auto after = AfterReply::Done;
  if (record->revision != sent_revision || record->granted != sent_granted) {
    // The record changed after it was sent: the answer is not about it.
  } else if (reply.granted == sent_granted && reply.revision >= sent_revision &&
             (!sent_granted || reply.policy_version == record->policy_version)) {
    record->acknowledged = true;
    record->revision = reply.revision;
  } else if (sent_granted) {
    // The server does not hold the grant.
    if (auto purged = purge_if_telemetry(store, outbox); !purged) return fail(purged.error());
    record->granted = false;
    record->acknowledged = true;
    record->needs_reconfirm = true;
    // Never below the revision sent: a file under the floor would read as rolled back.
    record->revision = std::max(reply.revision, record->revision);
  } else {
    // The server does not hold the withdrawal: send it again above the server's revision.
    record->revision = one_above(record->server_revision);
    record->acknowledged = false;
    after = AfterReply::SendAgain;
  }
  if (auto saved = consent_store::save_consent_record(store, *record); !saved) return fail(saved.error());
  return after;
}

Result<SyncOutcome> sync_consent(ConsentStore& store, outbox::Outbox& outbox, server_link::ServerLink& link) {
  // This scope stays on the computer.
  if (store.scope == ConsentScope::NetworkProbe) return SyncOutcome::Synced;
  // Loads show a waiting grant as withdrawn: a sync would send and store that instead of it.
  if (consent_store::waiting_consent_record(store)) return fail(std::string(kRecordNotStored));
  if (!store.synced_this_run) {
    auto fetched = fetch_server_consent(link, store.scope);
    if (const auto* outcome = std::get_if<SyncOutcome>(&fetched)) return *outcome;
    if (auto merged = merge_fetched_consent(store, std::get<ConsentReply>(fetched), outbox); !merged) {
      return fail(merged.error());
    }
  }
  for (int attempt = 0; attempt < kMaxSendAttempts; ++attempt) {
    const auto record = consent_store::load_consent_record(store);
    if (!record || record->acknowledged) break;
    // A POST that fails in any way leaves the record unacknowledged; the next cycle sends it again.
    const auto answer = post_consent_decision(link, store.scope, *record);
    if (!answer) break;
    const auto* reply = std::get_if<ConsentReply>(&*answer);
    if (reply == nullptr) break;
    auto applied = apply_consent_reply(store, record->revision, record->granted, *reply, outbox);
    if (!applied) return fail(applied.error());
    if (*applied == AfterReply::Done) break;
  }
  return SyncOutcome::Synced;
}

}  // namespace kvx::consent_sync
