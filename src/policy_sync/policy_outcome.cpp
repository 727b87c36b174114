/*
 * Formats a PolicyOutcome for logs by visiting its alternative. An Applied outcome of version 3
 * becomes "policy Ok(Applied { policy_id: <quoted id>, version: 3 })", and an error becomes
 * "policy Err(<quoted text>)". The id and the error text are quoted with debug_quoted.
 */
#include "policy_sync/policy_outcome.h"

#include "common/debug_text.h"

namespace kvx::policy_sync {
namespace {

struct OutcomeText {
  std::string operator()(const Unchanged&) const { return "Unchanged"; }
  std::string operator()(const Applied& applied) const {
    return "Applied { policy_id: " + debug_quoted(applied.policy_id) + ", version: " + std::to_string(applied.version) +
           " }";
  }
  std::string operator()(const Refused& refused) const {
    // The refusal's name comes from policy_refusal_text, such as "Refused(NotNewer)".
    return "Refused(" + std::string(policy::policy_refusal_text(refused.refusal)) + ")";
  }
  std::string operator()(const ReportPending&) const { return "ReportPending"; }
};

}  // namespace

std::string fmt_policy_outcome(const PolicyOutcome& outcome) { return std::visit(OutcomeText{}, outcome); }

std::string policy_result_text(const Result<PolicyOutcome>& result) {
  if (result) return "policy Ok(" + fmt_policy_outcome(*result) + ")";
  return "policy Err(" + debug_quoted(result.error()) + ")";
}

}  // namespace kvx::policy_sync
