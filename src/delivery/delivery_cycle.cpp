/*
 * Runs one delivery cycle and turns its result into link state. delivery_step stamps the cycle's
 * start and runs the telemetry part: consent sync, the consent gate, writing and trimming the
 * outbox, dropping stale batches, then posting the pending batches one at a time. After that it
 * syncs collective-learning consent. Posting shares the outbox's failure_count with the back-off:
 * each failed attempt raises it, and an accept, a server wait or a budget wait resets it.
 * update_link_status then moves the loop's timers, sets the status fields under the link-status
 * mutex and appends one uplink.log line built by cycle_result_text.
 */
#include "delivery/delivery_cycle.h"

#include <algorithm>
#include <limits>

#include "common/debug_text.h"
#include "common/time_text.h"
#include "consent_sync/consent_sync.h"
#include "data_folder/log_files.h"
#include "delivery/upload_answer.h"
#include "platform/fs.h"
#include "versions/jitter.h"

namespace kvx::delivery {
namespace {

using outbox::SendOutcome;
using outbox::SendStop;

// These become Denied reasons; kConsentRequired is also compared with the error code the server
// sends with a 403.
constexpr std::string_view kNoConsent = "no_consent";
constexpr std::string_view kConsentPending = "consent_pending";
constexpr std::string_view kConsentRequired = "consent_required";

// Appends a timestamped line to uplink.log in the logs folder; a failure to append is dropped.
void log_uplink(const DeliveryContext& context, std::string_view text) {
  (void)data_folder::append_log_line(context.logs, kUplinkLog, data_folder::timed_text(context.clock, text));
}

// The batch stem and the clock go to versions::jittered_delay, and its result is taken as
// nanoseconds.
Duration jittered(std::uint64_t base_seconds, std::string_view stem, const platform::Clock& clock) {
  return Duration::from_nanoseconds(versions::jittered_delay(base_seconds, stem, clock));
}

// A wait is reported as Sent with a Wait stop, so it moves the loop's timers instead of ending the
// cycle as an error.
SendOutcome wait_outcome(std::uint64_t base_seconds, std::string_view stem, const platform::Clock& clock) {
  return SendOutcome::sent(SendStop::wait_for(jittered(base_seconds, stem, clock)));
}

// A failed attempt: the wait grows with the failures in a row, which count one more.
SendOutcome backoff_failure(outbox::Outbox& outbox, std::string_view stem, const platform::Clock& clock) {
  // The wait is based on the count from before this failure, so the first failure waits from a 30
  // s base and the second from 60 s. The count stops at the uint32 maximum instead of wrapping to
  // zero, which would restart the back-off.
  const std::uint32_t before = outbox.failure_count;
  if (outbox.failure_count != std::numeric_limits<std::uint32_t>::max()) ++outbox.failure_count;
  return wait_outcome(backoff_base_seconds(before), stem, clock);
}

// Deletes <outbox folder>/<stem>.batch, the same path post_pending reads.
Status delete_batch(const outbox::Outbox& outbox, std::string_view stem) {
  return platform::remove_file(outbox.folder / (std::string(stem) + ".batch"));
}

// Why the gate is shut: a decision waiting for the server's acknowledgement, or no grant.
std::string_view closed_gate_reason(const consent_store::ConsentStore& store) {
  // A stored record without the server's acknowledgement gives consent_pending. No record, or an
  // acknowledged one, gives no_consent.
  const auto record = consent_store::load_consent_record(store);
  return record && !record->acknowledged ? kConsentPending : kNoConsent;
}

// The gate is open only when this run's sync succeeded, the stored record grants and is
// acknowledged, and no withdrawal has arrived. A record that fails to load keeps it shut.
bool gate_open(const DeliveryContext& context) {
  if (!context.telemetry.synced_this_run) return false;
  const auto record = consent_store::load_consent_record(context.telemetry);
  return record && record->granted && record->acknowledged && !context.telemetry_revoked.load();
}

// The stem is the Idempotency-Key, so a batch that is posted again carries the same key each time.
Result<server_link::HttpAnswer> post_batch(server_link::ServerLink& link, std::string_view stem,
                                           std::string_view bytes) {
  server_link::SignedRequest request;
  request.method = "POST";
  request.path = kBatchesPath;
  request.body = bytes;
  request.leading_headers.emplace_back("Idempotency-Key", std::string(stem));
  return server_link::send_signed(link, request);
}

// Posts the pending batches oldest first until the list ends or a stop reason arises.
CycleResult post_pending(DeliveryContext& context, const std::vector<outbox::PendingBatch>& batches) {
  // outbox is a reference, so the failure_count changes made here carry into later cycles.
  auto& outbox = context.outbox;
  for (const auto& batch : batches) {
    // Reads are capped at kMaxBatchBytes. A read error ends the cycle as an error and leaves this
    // batch and the ones after it in place.
    auto bytes = platform::read_whole_file(outbox.folder / (batch.stem + ".batch"), outbox::kMaxBatchBytes);
    if (!bytes) return fail(bytes.error());
    // A withdrawal over the pipe stops the posting at the next file.
    if (context.telemetry_revoked.load()) return backoff_failure(outbox, batch.stem, context.clock);
    // offer_batch returns a wait when the day's budget cannot take this batch's size. The batch
    // stays in place and failure_count is reset.
    if (const auto wait = upload_budget::offer_batch(context.budget, context.upload_kib_per_day, bytes->size(),
                                                     batch.stem, context.clock)) {
      outbox.failure_count = 0;
      return SendOutcome::sent(SendStop::wait_for(*wait));
    }
    // The attempt counts against the day whatever its answer.
    if (!upload_budget::write_upload_budget(context.data_root, context.budget)) {
      return backoff_failure(outbox, batch.stem, context.clock);
    }
    // A transport error becomes a Failure answer in read_upload_answer and lands in the back-off
    // below.
    const auto answer = read_upload_answer(post_batch(context.link, batch.stem, *bytes));
    switch (answer.kind) {
      case UploadAnswer::Kind::Accepted:
        outbox.failure_count = 0;
        // An accepted batch is deleted and the loop moves to the next one; a failed deletion ends
        // the cycle with that error.
        if (auto deleted = delete_batch(outbox, batch.stem); !deleted) return fail(deleted.error());
        continue;
      case UploadAnswer::Kind::Wait:
        outbox.failure_count = 0;
        // The server's Retry-After is limited to 1..3600 s before jitter: 0 becomes 1 and 7200
        // becomes 3600.
        return wait_outcome(std::clamp<std::uint64_t>(answer.wait_seconds, 1, kMaxWaitSeconds), batch.stem,
                            context.clock);
      case UploadAnswer::Kind::Failure:
        return backoff_failure(outbox, batch.stem, context.clock);
      case UploadAnswer::Kind::Rejected:
        break;
    }
    // A Rejected 401 stops the cycle and keeps the batch for a later cycle.
    if (answer.status == 401) return SendOutcome::sent(SendStop::unauthenticated());
    if (answer.status == 403 && answer.text == kConsentRequired) {
      // The server no longer holds the grant: the next cycle fetches its consent again.
      context.telemetry.synced_this_run = false;
      return SendOutcome::sent(SendStop::consent_required());
    }
    // Other 5xx statuses back off and keep the batch; 503 arrives here as a Wait, not as a
    // Rejected answer.
    if (answer.status >= 500) return backoff_failure(outbox, batch.stem, context.clock);
    // The server will never take this batch.
    if (auto deleted = delete_batch(outbox, batch.stem); !deleted) return fail(deleted.error());
  }
  // Reached when every listed batch was deleted, or when the list was empty.
  return SendOutcome::sent(SendStop::empty());
}

// Each step's error ends the cycle before the next one runs. The closed record is written only
// after the sync and the gate both pass, so when either stops the cycle this call does not write
// it.
CycleResult telemetry_part(DeliveryContext& context, std::optional<std::string> record,
                           unsigned __int128 started_at) {
  auto synced = consent_sync::sync_consent(context.telemetry, context.outbox, context.link);
  if (!synced) return fail(synced.error());
  // A sync that completes without reaching Synced is denied with its outcome text, which
  // update_link_status checks for the unreachable and refused outcomes.
  if (*synced != consent_sync::SyncOutcome::Synced) {
    return SendOutcome::denied_by(std::string(consent_sync::outcome_text(*synced)));
  }
  if (!gate_open(context)) return SendOutcome::denied_by(std::string(closed_gate_reason(context.telemetry)));
  if (record) {
    // trim_outbox runs only after a new batch file has been written.
    if (auto written = outbox::write_batch_file(context.outbox, *record, started_at); !written) {
      return fail(written.error());
    }
    if (auto trimmed = outbox::trim_outbox(context.outbox); !trimmed) return fail(trimmed.error());
  }
  // Dropping runs before listing, so whatever drop_stale_batches removes is not posted in this
  // cycle.
  if (auto dropped = outbox::drop_stale_batches(context.outbox, context.clock.unix_nanoseconds()); !dropped) {
    return fail(dropped.error());
  }
  auto batches = outbox::list_pending_batches(context.outbox.folder);
  if (!batches) return fail(batches.error());
  return post_pending(context, *batches);
}

void collective_learning_part(DeliveryContext& context) {
  // Uses the same outbox and link as the telemetry part. Only a non-Synced outcome or a storage
  // error is logged, and nothing here changes the cycle's result.
  auto synced = consent_sync::sync_consent(context.collective_learning, context.outbox, context.link);
  if (synced && *synced == consent_sync::SyncOutcome::Synced) return;
  // A failed sync has no outcome to name, so it is logged as storage_error.
  const std::string_view text = synced ? consent_sync::outcome_text(*synced) : "storage_error";
  log_uplink(context, "collective_learning " + std::string(text));
}

// Keeps the later of two instants, so a server wait never pulls next_delivery earlier.
platform::Instant later_of(platform::Instant a, platform::Instant b) { return std::max(a, b); }

}  // namespace

// failures_before 0 gives 30, 3 gives 240, 6 gives 1920, and 7 or more gives 3600. The cap at 6
// also keeps the shift far below 64 bits.
std::uint64_t backoff_base_seconds(std::uint32_t failures_before) {
  return failures_before <= 6 ? std::uint64_t{30} << failures_before : kMaxWaitSeconds;
}

CycleResult delivery_step(DeliveryContext& context, std::optional<std::string> record) {
  // The cycle's start names the batch file it writes.
  const std::int64_t now = context.clock.unix_nanoseconds();
  // A clock reading before the Unix epoch gives 0 instead of a negative value cast to unsigned.
  const unsigned __int128 started_at = now < 0 ? 0 : static_cast<unsigned __int128>(now);
  auto result = telemetry_part(context, std::move(record), started_at);
  collective_learning_part(context);
  return result;
}

std::string cycle_result_text(const CycleResult& result) {
  if (result) return "Ok(" + outbox::send_outcome_text(*result) + ")";
  // Only the outbox's batch-too-large error is labelled InvalidInput; every other error text is
  // labelled Io.
  const std::string_view kind = result.error() == outbox::kBatchTooLarge ? "InvalidInput" : "Io";
  return "Err(" + std::string(kind) + "(" + debug_quoted(result.error()) + "))";
}

void update_link_status(const CycleResult& result, bool carried_record, DeliveryTimers timers,
                        service_cells::LinkStatus& link_status, const std::filesystem::path& logs,
                        const platform::Clock& clock) {
  const auto now = clock.monotonic();
  const bool sent = result && result->kind == SendOutcome::Kind::Sent;
  const bool denied = result && result->kind == SendOutcome::Kind::Denied;
  // A wait moves next_delivery to now plus the wait unless it is already later, and sets
  // retry_deadline to exactly that time. For example, a 120 s wait when next_delivery is 30 s away
  // moves next_delivery to 120 s.
  if (sent && result->stop.kind == SendStop::Kind::Wait) {
    const auto until = add_saturating(now, result->stop.wait);
    timers.next_delivery = later_of(timers.next_delivery, until);
    timers.retry_deadline = until;
  } else if (denied && result->denied == consent_sync::kServerUnreachable) {
    timers.retry_deadline = add_saturating(now, kUnreachableRetry);
  }

  // One timestamp serves both the status fields and the log line.
  const std::string time_text = utc_time_text(unix_seconds_of(clock.unix_nanoseconds()));
  {
    // The lock covers only the status fields; the log line is appended after it is released.
    std::lock_guard lock(link_status.mutex);
    auto& data = link_status.data;
    // An error result of any kind shows as unreachable.
    if (!result) {
      data.state = "unreachable";
    } else if (denied) {
      if (result->denied == consent_sync::kServerUnreachable) {
        data.state = "unreachable";
      } else if (result->denied == consent_sync::kServerRefused) {
        data.state = "refused";
      } else {
        data.state = "sharing_off";
      }
    } else {
      switch (result->stop.kind) {
        case SendStop::Kind::Empty:
          data.state = "connected";
          data.last_contact = time_text;
          // Only a cycle that carried a new record and emptied the outbox counts as a delivery.
          // delivered stops at its maximum instead of wrapping.
          if (carried_record) {
            data.last_delivery = time_text;
            if (data.delivered != std::numeric_limits<std::uint32_t>::max()) ++data.delivered;
          }
          break;
        case SendStop::Kind::Wait:
          data.state = "waiting";
          break;
        case SendStop::Kind::Unauthenticated:
        case SendStop::Kind::ConsentRequired:
          data.state = "refused";
          break;
      }
    }
  }
  (void)data_folder::append_log_line(logs, kUplinkLog, time_text + " " + cycle_result_text(result));
}

}  // namespace kvx::delivery
