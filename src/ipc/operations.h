#pragma once
// The operations behind the request handler. Each gives its success object (without "ok") or an
// error code of the reply envelope.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "flow/latency_stats.h"
#include "ipc/request_handler.h"
#include "json/writer.h"
#include "observe/recent_findings.h"

namespace kvx::ipc {

using OpResult = std::expected<json::Value, std::string_view>;

// The caller holds the recent-findings lock for each of these.
OpResult recent_op(const observe::RecentFindingsData& findings);
OpResult feedback_op(const nlohmann::json& request, const observe::RecentFindingsData& findings,
                     const PipeServer& server);
OpResult consent_op(const nlohmann::json& request, PipeServer& server, const Caller& caller);

OpResult load_op(const PipeServer& server);
OpResult consent_status_op(const PipeServer& server);
OpResult service_status_op(const PipeServer& server);
OpResult flow_check_op(const PipeServer& server);
OpResult link_status_op(const PipeServer& server);
OpResult vault_status_op(const PipeServer& server);
// Takes as long as the scan; the findings lock is held throughout, so ticks with findings wait,
// and the stop of the service ends the scan with "unavailable" so that the loop can end. Root's
// scan takes in every user's files; anyone else's only their own.
OpResult storage_scan_op(const PipeServer& server, const Caller& caller);

// The consent_status object without "ok", or nothing before the loop's first snapshot.
std::optional<json::Value> consent_status_reply(const PipeServer& server);

// The connection check's summary over its attempts, with the advice that applies.
std::string flow_check_summary(std::span<const flow::ProbeOutcome> outcomes);

}  // namespace kvx::ipc
