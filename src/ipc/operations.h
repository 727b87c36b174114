#pragma once
// The operations behind the request handler. Each gives its success object (without "ok") or an
// error code of the reply envelope.
#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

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

}  // namespace kvx::ipc
