/*
 * Checks the text forms of policy outcomes. fmt_policy_outcome names each variant in a debug
 * style. policy_result_text puts "policy " before Ok(...) for an outcome or Err(...) for an error,
 * the form the sync step writes to uplink.log.
 */
#include "policy_sync/policy_outcome.h"

#include <gtest/gtest.h>

namespace kvx::policy_sync {
namespace {

TEST(PolicyOutcomeText, EveryVariantAndTheLogText) {
  EXPECT_EQ(fmt_policy_outcome(Unchanged{}), "Unchanged");
  EXPECT_EQ(fmt_policy_outcome(ReportPending{}), "ReportPending");
  EXPECT_EQ(fmt_policy_outcome(Refused{policy::PolicyRefusal::Invalid}), "Refused(Invalid)");
  EXPECT_EQ(fmt_policy_outcome(Refused{policy::PolicyRefusal::WrongOrganization}), "Refused(WrongOrganization)");
  EXPECT_EQ(fmt_policy_outcome(Refused{policy::PolicyRefusal::NotNewer}), "Refused(NotNewer)");
  // The quote and backslash in the id come out escaped, and the largest uint64 version prints in
  // full.
  EXPECT_EQ(fmt_policy_outcome(Applied{"line \"a\"\\b", 18446744073709551615u}),
            R"(Applied { policy_id: "line \"a\"\\b", version: 18446744073709551615 })");

  EXPECT_EQ(policy_result_text(PolicyOutcome(Refused{policy::PolicyRefusal::NotNewer})), "policy Ok(Refused(NotNewer))");
  EXPECT_EQ(policy_result_text(fail(R"(transport: "x")")), R"(policy Err("transport: \"x\""))");
}

}  // namespace
}  // namespace kvx::policy_sync
