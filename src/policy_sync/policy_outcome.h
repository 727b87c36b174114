#pragma once
// The result of one policy sync step and its text form in uplink.log.
#include <cstdint>
#include <string>
#include <variant>

#include "common/result.h"
#include "policy/policy.h"

namespace kvx::policy_sync {

struct Unchanged {
  bool operator==(const Unchanged&) const = default;
};
struct Applied {
  std::string policy_id;
  std::uint64_t version = 0;
  bool operator==(const Applied&) const = default;
};
struct Refused {
  policy::PolicyRefusal refusal;
  bool operator==(const Refused&) const = default;
};
struct ReportPending {
  bool operator==(const ReportPending&) const = default;
};

// Unchanged: nothing new, or a pending report delivered. Applied: the new rollout's envelope is the
// one in force. Refused: the new rollout's envelope was refused. ReportPending: the result report
// did not reach the server.
using PolicyOutcome = std::variant<Unchanged, Applied, Refused, ReportPending>;

// Unchanged, Applied { policy_id: "p", version: 3 }, Refused(NotNewer), ReportPending.
std::string fmt_policy_outcome(const PolicyOutcome& outcome);

// The step's uplink.log text after the time: policy Ok(<outcome>) or policy Err("<error>").
std::string policy_result_text(const Result<PolicyOutcome>& result);

}  // namespace kvx::policy_sync
