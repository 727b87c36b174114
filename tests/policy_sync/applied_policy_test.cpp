/*
 * Tests start_policy and open_policy_state, which read the device's organization and the stored
 * policy state under a data root, check the stored envelope against the given root key, and push
 * the applied policy's level and shield into the shared protection level and observer. A fixture
 * saves a signed org-1 policy before each test. Each test then varies the organization file, the
 * key or the policy.json text, and checks the returned state, the applied policy, the cells, the
 * limit accessors and errors.log.
 */
#include "policy_sync/applied_policy.h"

#include <gtest/gtest.h>

#include "build_settings/build_settings.h"
#include "policy_fixture.h"

namespace kvx::policy_sync {
namespace {

using test_support::empty_state;
using test_support::policy_body;
using test_support::signed_envelope;

// The built-in key of the test build, the test policy root's.
std::string_view root_key_hex() { return build_settings::policy_root_key_hex(); }

// Every test starts from a saved envelope for org-1, line-a version 3, with level 1, shield on,
// collective learning off and two limits. A test that expects it applied must first write org-1 to
// the organization file.
class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stored = empty_state(dir.path());
    stored.applied = signed_envelope(policy_body(
        "line-a", 3,
        {{"max_action_level", 1},
         {"features", {{"shield", true}, {"collective_learning", false}}},
         {"limits", {{"agent_cpu_percent", 5}, {"upload_kib_per_day", 64}}}}));
    // A fatal failure here skips the test body, so no test runs without its saved policy.json.
    ASSERT_TRUE(save_policy_state(stored));
    // The logs folder exists before any start, so a missing errors.log means nothing was logged.
    std::filesystem::create_directories(logs);
  }

  // A log that was never created reads as an empty string, the same as a log with nothing in it.
  std::string errors_log() const {
    return std::filesystem::exists(logs / "errors.log") ? test::read_file(logs / "errors.log") : "";
  }

  test::TempDir dir;
  // The organization file under this folder is absent until a test writes it; that absence is the
  // no-organization case.
  std::filesystem::path device = dir / "device";
  std::filesystem::path logs = dir / "logs";
  // start_policy writes the applied policy into these cells; tests preset them when a change must
  // be visible.
  service_cells::ProtectionLevel level;
  observe::Observer observer;
};

// The organization text has a leading space and a trailing newline, yet state->organization is
// "org-1", so the read trims whitespace. The shield is preset to false, so true afterwards shows
// that features.shield was applied.
TEST_F(StartUp, StoredPolicyComesIntoForceWithItsLimits) {
  test::write_file(device / "organization", " org-1\n");
  observer.shield = false;
  const auto [state, applied] = start_policy(dir.path(), device, root_key_hex(), logs, {level, observer});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->organization, "org-1");
  ASSERT_TRUE(applied);
  EXPECT_EQ(level.level, 1);
  EXPECT_EQ(observer.max_action_level, 1);
  EXPECT_TRUE(observer.shield);
  // The limits come from the policy's limits object: 5 as a double, 64 as unsigned.
  // collective_learning false reads as switched off.
  EXPECT_EQ(agent_cpu_percent_limit(applied), 5.0);
  EXPECT_EQ(upload_limit_kib(applied), 64u);
  EXPECT_TRUE(collective_learning_switched_off(applied));
  EXPECT_EQ(errors_log(), "");
}

// A missing organization file or an empty key each give no state; only with both present does the
// open succeed.
TEST_F(StartUp, NoPolicyStateWithoutKeyOrOrganization) {
  EXPECT_FALSE(open_policy_state(dir.path(), device, root_key_hex(), logs));
  test::write_file(device / "organization", "org-1");
  EXPECT_FALSE(open_policy_state(dir.path(), device, "", logs));
  EXPECT_TRUE(open_policy_state(dir.path(), device, root_key_hex(), logs));
}

// 4097 bytes is refused and logged with its cause while 4096 is accepted, so the organization read
// is bounded at 4096 bytes. A missing file gives no state and does not create errors.log.
TEST_F(StartUp, AnOrganizationThatCannotBeReadIsLoggedAndAMissingOneIsNot) {
  const auto errors = logs / "errors.log";
  EXPECT_FALSE(open_policy_state(dir.path(), device, root_key_hex(), logs));
  EXPECT_FALSE(std::filesystem::exists(errors));
  test::write_file(device / "organization", std::string(4097, 'o'));
  EXPECT_FALSE(open_policy_state(dir.path(), device, root_key_hex(), logs));
  EXPECT_EQ(test::read_file(errors), "policy state unavailable: organization: File too large (os error 27)\n");
  test::write_file(device / "organization", std::string(4096, 'o'));
  EXPECT_TRUE(open_policy_state(dir.path(), device, root_key_hex(), logs));
}

// policy.json written for another organization: a state without an applied policy, and nothing
// logged.
TEST_F(StartUp, ForeignStoredPolicyIsNotApplied) {
  // org-2 differs from the org-1 named in the stored body, so re-verification drops the envelope
  // while the state itself still loads.
  test::write_file(device / "organization", "org-2");
  const auto [state, applied] = start_policy(dir.path(), device, root_key_hex(), logs, {level, observer});
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->applied);
  EXPECT_FALSE(applied);
  // Level 0 and the shield on are the cells as they are when no policy is in force.
  EXPECT_EQ(level.level, 0);
  EXPECT_TRUE(observer.shield);
  EXPECT_EQ(errors_log(), "");
}

// A policy.json that is there but cannot be read is an empty state: nothing applied, nothing
// pending, and the start says why.
TEST_F(StartUp, UnreadableStateIsAnEmptyStateAndTheStartSaysWhy) {
  test::write_file(device / "organization", "org-1");
  // Each case overwrites the policy.json saved in SetUp. errors.log is removed first so that each
  // case checks only its own line.
  for (const auto& c : test_support::unreadable_states()) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(logs / "errors.log");
    test::write_file(dir / "policy.json", c.content);
    const auto [state, applied] = start_policy(dir.path(), device, root_key_hex(), logs, {level, observer});
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->applied);
    EXPECT_FALSE(state->rollout_id);
    EXPECT_TRUE(state->reported);
    EXPECT_FALSE(applied);
    EXPECT_EQ(level.level, 0);
    EXPECT_TRUE(observer.shield);  // as the service starts
    EXPECT_EQ(errors_log(), "policy state unreadable, started empty: " + c.cause + "\n");
  }
}

// Each accessor accepts no policy and then gives a false or empty result, so callers need no check
// of their own.
TEST(AppliedPolicyLimits, AbsentWithoutPolicyOrLimit) {
  EXPECT_FALSE(agent_cpu_percent_limit(std::nullopt));
  EXPECT_FALSE(upload_limit_kib(std::nullopt));
  EXPECT_FALSE(collective_learning_switched_off(std::nullopt));
}

}  // namespace
}  // namespace kvx::policy_sync
