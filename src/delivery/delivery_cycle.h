#pragma once
// The delivery cycle: telemetry consent synced with the server, the closed batch written to the
// outbox, the pending batches posted oldest first under the daily upload budget and the retry
// back-off, then collective-learning consent synced; afterwards the link status, the loop's timers
// and one uplink.log line follow from the cycle's result.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/result.h"
#include "consent_store/consent_store.h"
#include "outbox/outbox.h"
#include "outbox/send_outcome.h"
#include "platform/clock.h"
#include "server_link/signed_request.h"
#include "service_cells/shared_cells.h"
#include "upload_budget/upload_budget.h"

namespace kvx::delivery {

inline constexpr std::string_view kBatchesPath = "/v1/telemetry/batches";
inline constexpr std::string_view kUplinkLog = "uplink.log";
// After an unreachable consent fetch the next cycle comes this much later, without jitter.
inline constexpr Duration kUnreachableRetry{60, 0};
inline constexpr std::uint64_t kMaxWaitSeconds = 3600;

// A cycle's result: how it ended, or the outbox, budget-file or consent-save error that ended it.
using CycleResult = Result<outbox::SendOutcome>;

// What a cycle works with; all of it is the service's and outlives the cycle.
struct DeliveryContext {
  outbox::Outbox& outbox;
  server_link::ServerLink& link;
  consent_store::ConsentStore& telemetry;
  consent_store::ConsentStore& collective_learning;
  const std::atomic<bool>& telemetry_revoked;
  std::optional<std::uint64_t> upload_kib_per_day;  // the applied policy's limit, when it sets one
  upload_budget::UploadBudget& budget;
  std::filesystem::path data_root;  // upload_budget.json lies here
  std::filesystem::path logs;       // uplink.log lies here
  const platform::Clock& clock;
};

// The base wait after `failures_before` failed attempts in a row: 30 s doubling up to 1920 s,
// then 3600 s.
std::uint64_t backoff_base_seconds(std::uint32_t failures_before);

// One cycle of a device with an identity and an outbox, with the record closed for it (if any).
// The collective-learning sync runs whatever the telemetry part gave; its failures only reach
// uplink.log. The caller then clears the retry deadline.
CycleResult delivery_step(DeliveryContext& context, std::optional<std::string> record);

// "Ok(Sent(Empty))", "Ok(Denied(\"no_consent\"))", "Err(Io(\"...\"))".
std::string cycle_result_text(const CycleResult& result);

// The loop's two timers that a cycle's result moves.
struct DeliveryTimers {
  platform::Instant& next_delivery;
  std::optional<platform::Instant>& retry_deadline;
};

// After the policy, release and model-pack steps of the same pass: the timers, the link status
// (under its lock) and the cycle's uplink.log line.
void update_link_status(const CycleResult& result, bool carried_record, DeliveryTimers timers,
                        service_cells::LinkStatus& link_status, const std::filesystem::path& logs,
                        const platform::Clock& clock);

}  // namespace kvx::delivery
