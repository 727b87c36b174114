/*
 * Turns one request line into one reply line. handle_pipe_request locks the recent findings,
 * parses the text, and dispatch picks the operation by its "op" name; a success object gains
 * "ok":true, and an error code becomes {"error":code,"ok":false}.
 */
#include "ipc/request_handler.h"

#include <mutex>

#include "ipc/operations.h"
#include "json/reader.h"

namespace kvx::ipc {
namespace {

OpResult dispatch(const nlohmann::json& request, PipeServer& server, const Caller& caller,
                  const observe::RecentFindingsData& findings) {
  // A non-object, a missing or non-string "op", and an unknown name all answer unknown_op, so both
  // [] and {"op":1} give that code.
  if (!request.is_object()) return std::unexpected("unknown_op");
  const auto op = request.find("op");
  if (op == request.end() || !op->is_string()) return std::unexpected("unknown_op");
  const auto& name = op->get_ref<const std::string&>();
  if (name == "recent") return recent_op(findings);
  if (name == "feedback") return feedback_op(request, findings, server);
  if (name == "consent") return consent_op(request, server, caller);
  if (name == "load") return load_op(server);
  if (name == "consent_status") return consent_status_op(server);
  if (name == "service_status") return service_status_op(server);
  if (name == "flow_check") return flow_check_op(server);
  if (name == "corvel_link") return link_status_op(server);
  if (name == "vault_status") return vault_status_op(server);
  if (name == "storage_scan") return storage_scan_op(server, caller);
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
  // Taken before parsing and held through every operation, including the long storage scan, so no
  // two requests run their operations at the same time.
  std::lock_guard lock(server.recent_findings->mutex);
  const auto value = json::parse_text(request);
  if (value.is_discarded()) return build_error_reply("invalid_request");
  auto result = dispatch(value, server, caller, server.recent_findings->data);
  if (!result) return build_error_reply(result.error());
  result->set("ok", true);
  return result->dump();
}

}  // namespace kvx::ipc
