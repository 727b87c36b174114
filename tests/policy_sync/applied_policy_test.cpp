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

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stored = empty_state(dir.path());
    stored.applied = signed_envelope(policy_body(
        "line-a", 3,
        {{"max_action_level", 1},
         {"features", {{"shield", true}, {"collective_learning", false}}},
         {"limits", {{"agent_cpu_percent", 5}, {"upload_kib_per_day", 64}}}}));
    ASSERT_TRUE(save_policy_state(stored));
  }

  test::TempDir dir;
  std::filesystem::path device = dir / "device";
  service_cells::ProtectionLevel level;
  observe::Observer observer;
};

TEST_F(StartUp, StoredPolicyComesIntoForceWithItsLimits) {
  test::write_file(device / "organization", " org-1\n");
  observer.shield = false;
  const auto [state, applied] = start_policy(dir.path(), device, root_key_hex(), {level, observer});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->organization, "org-1");
  ASSERT_TRUE(applied);
  EXPECT_EQ(level.level, 1);
  EXPECT_EQ(observer.max_action_level, 1);
  EXPECT_TRUE(observer.shield);
  EXPECT_EQ(agent_cpu_percent_limit(applied), 5.0);
  EXPECT_EQ(upload_limit_kib(applied), 64u);
  EXPECT_TRUE(collective_learning_switched_off(applied));
}

TEST_F(StartUp, NoPolicyStateWithoutKeyOrOrganization) {
  EXPECT_FALSE(open_policy_state(dir.path(), device, root_key_hex()));
  test::write_file(device / "organization", "org-1");
  EXPECT_FALSE(open_policy_state(dir.path(), device, ""));
  EXPECT_TRUE(open_policy_state(dir.path(), device, root_key_hex()));
}

TEST_F(StartUp, AnOrganizationThatCannotBeReadIsLoggedAndAMissingOneIsNot) {
  const auto errors = dir / "logs" / "errors.log";
  std::filesystem::create_directories(dir / "logs");
  EXPECT_FALSE(open_policy_state(dir.path(), device, root_key_hex()));
  EXPECT_FALSE(std::filesystem::exists(errors));
  test::write_file(device / "organization", std::string(4097, 'o'));
  EXPECT_FALSE(open_policy_state(dir.path(), device, root_key_hex()));
  EXPECT_EQ(test::read_file(errors), "policy state unavailable: organization: File too large (os error 27)\n");
  test::write_file(device / "organization", std::string(4096, 'o'));
  EXPECT_TRUE(open_policy_state(dir.path(), device, root_key_hex()));
}

// policy.json written for another organization: a state without an applied policy.
TEST_F(StartUp, ForeignStoredPolicyIsNotApplied) {
  test::write_file(device / "organization", "org-2");
  const auto [state, applied] = start_policy(dir.path(), device, root_key_hex(), {level, observer});
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->applied);
  EXPECT_FALSE(applied);
  EXPECT_EQ(level.level, 0);
  EXPECT_TRUE(observer.shield);
}

TEST(AppliedPolicyLimits, AbsentWithoutPolicyOrLimit) {
  EXPECT_FALSE(agent_cpu_percent_limit(std::nullopt));
  EXPECT_FALSE(upload_limit_kib(std::nullopt));
  EXPECT_FALSE(collective_learning_switched_off(std::nullopt));
}

}  // namespace
}  // namespace kvx::policy_sync
