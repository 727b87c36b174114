#include "ipc/request_handler.h"

#include <mutex>

#include "ipc/operations.h"
#include "json/reader.h"

namespace kvx::ipc {
namespace {

// Operations that come with a later release answer "unavailable" until then, not "unknown_op".
constexpr std::string_view kNotYetServed[] = {"load",       "consent_status", "service_status", "flow_check",
                                              "corvel_link", "vault_status",  "storage_scan"};

OpResult dispatch(const nlohmann::json& request, PipeServer& server, const Caller& caller,
                  const observe::RecentFindingsData& findings) {
  if (!request.is_object()) return std::unexpected("unknown_op");
  const auto op = request.find("op");
  if (op == request.end() || !op->is_string()) return std::unexpected("unknown_op");
  const auto& name = op->get_ref<const std::string&>();
  if (name == "recent") return recent_op(findings);
  if (name == "feedback") return feedback_op(request, findings, server);
  if (name == "consent") return consent_op(request, server, caller);
  for (auto later : kNotYetServed) {
    if (name == later) return std::unexpected("unavailable");
  }
  return std::unexpected("unknown_op");
}

}  // namespace

std::string build_error_reply(std::string_view code) {
  auto reply = json::Value::object();
  reply.set("error", code);
  reply.set("ok", false);
  return reply.dump();
}

std::string handle_pipe_request(std::string_view request, PipeServer& server, const Caller& caller) {
  std::lock_guard lock(server.recent_findings->mutex);
  const auto value = json::parse_text(request);
  if (value.is_discarded()) return build_error_reply("invalid_request");
  auto result = dispatch(value, server, caller, server.recent_findings->data);
  if (!result) return build_error_reply(result.error());
  result->set("ok", true);
  return result->dump();
}

}  // namespace kvx::ipc
