/*
 * Serves the recent-findings list and records a user's verdict on one of them. recent_op lists up
 * to kRecentListed entries from the last one backward. feedback_op looks the given id up in the
 * same locked findings, takes the code from the stored entry rather than the request, and passes
 * both to feedback::record_feedback, whose three outcomes become the reply.
 */
#include <algorithm>

#include "feedback/feedback.h"
#include "ipc/operations.h"

namespace kvx::ipc {
namespace {

constexpr std::size_t kRecentListed = 50;

// 1 to 64 ASCII letters, digits, "_" and "-": what may go into feedback.jsonl.
bool valid_feedback_token(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

OpResult recent_op(const observe::RecentFindingsData& findings) {
  auto list = json::Value::array();
  const std::size_t count = std::min(findings.entries.size(), kRecentListed);
  // Walks from the back, so with 80 entries it lists entries 79 down to 30; count is capped at the
  // size so rbegin() plus count never passes rend().
  for (auto it = findings.entries.rbegin(); it != findings.entries.rbegin() + static_cast<std::ptrdiff_t>(count); ++it) {
    auto item = json::Value::object();
    item.set("code", it->code);
    item.set("id", it->id);
    list.push(std::move(item));
  }
  auto reply = json::Value::object();
  reply.set("findings", std::move(list));
  return reply;
}

OpResult feedback_op(const nlohmann::json& request, const observe::RecentFindingsData& findings,
                     const PipeServer& server) {
  const auto verdict_value = request.find("verdict");
  const auto id_value = request.find("id");
  if (verdict_value == request.end() || !verdict_value->is_string() || id_value == request.end() ||
      !id_value->is_string()) {
    return std::unexpected("invalid_request");
  }
  const auto verdict = feedback::parse_verdict(verdict_value->get_ref<const std::string&>());
  if (!verdict) return std::unexpected("invalid_request");
  const auto& id = id_value->get_ref<const std::string&>();

  const auto found = std::find_if(findings.entries.begin(), findings.entries.end(),
                                  [&](const observe::RecentFinding& entry) { return entry.id == id; });
  // The lookup comes before the token check, so an unknown id answers unknown_finding even when
  // its characters would be refused.
  if (found == findings.entries.end()) return std::unexpected("unknown_finding");
  // Both texts go into feedback.jsonl, so a stored code outside the token alphabet is refused
  // although the request never supplied it.
  if (!valid_feedback_token(id) || !valid_feedback_token(found->code)) return std::unexpected("invalid_request");

  switch (feedback::record_feedback(server.feedback_path, server.feedback_limit, {id, found->code, *verdict})) {
    case feedback::FeedbackWrite::Recorded:
      return json::Value::object();
    case feedback::FeedbackWrite::AlreadyRecorded:
      return std::unexpected("already_recorded");
    case feedback::FeedbackWrite::StorageUnavailable:
      break;
  }
  // Reached only from the StorageUnavailable case, whose break leads to this single return after
  // the switch.
  return std::unexpected("storage_unavailable");
}

}  // namespace kvx::ipc
