#include "policy_sync/policy_state.h"

#include <gtest/gtest.h>

#include "policy_fixture.h"
#include "support/temp_dir.h"

namespace kvx::policy_sync {
namespace {

using test_support::empty_state;
using test_support::kOrganization;
using test_support::policy_body;
using test_support::signed_envelope;

class PolicyStateFile : public ::testing::Test {
 protected:
  PolicyState load(std::string_view organization = kOrganization) {
    return load_policy_state(dir / "policy.json", test::test_policy_root().public_key(), std::string(organization));
  }

  test::TempDir dir;
};

TEST_F(PolicyStateFile, SavedStateIsCompactSortedAndReadsBack) {
  auto state = empty_state(dir.path());
  EXPECT_TRUE(save_policy_state(state));
  EXPECT_EQ(test::read_file(dir / "policy.json"), R"({"applied":null,"ok":false,"reported":true,"rollout_id":null})");

  state.applied = signed_envelope(policy_body("line-a", 3, {{"max_action_level", 1}}));
  state.rollout_id = "r-\"1\"";
  state.ok = true;
  state.reported = false;
  ASSERT_TRUE(save_policy_state(state));
  EXPECT_FALSE(std::filesystem::exists(dir / "policy.tmp"));
  const auto text = test::read_file(dir / "policy.json");
  EXPECT_TRUE(text.starts_with(R"({"applied":{"body":{"organization_id":"org-1","policy":{"max_action_level":1},)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"ok":true,"reported":false,"rollout_id":"r-\"1\""})")) << text;

  const auto loaded = load();
  EXPECT_EQ(loaded.applied, state.applied);
  EXPECT_EQ(loaded.rollout_id, "r-\"1\"");
  EXPECT_TRUE(loaded.ok);
  EXPECT_FALSE(loaded.reported);
  ASSERT_TRUE(reverify_applied_policy(loaded));
  EXPECT_EQ(reverify_applied_policy(loaded)->version, 3u);
}

// Each member counts only in its own type; a missing `reported` counts as reported.
TEST_F(PolicyStateFile, ReadsTolerantly) {
  struct Case {
    const char* content;  // nullptr: no file
    std::optional<std::string> rollout_id;
    bool ok;
    bool reported;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, false, true},
      {"not json", std::nullopt, false, true},
      {"[1,2]", std::nullopt, false, true},
      {R"({"ok":true,"rollout_id":"r1"})", "r1", true, true},
      {R"({"ok":1,"reported":"no","rollout_id":7,"applied":"x"})", std::nullopt, false, true},
      {R"({"ok":true,"reported":false,"rollout_id":"r2","applied":null})", "r2", true, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "policy.json");
    if (c.content) test::write_file(dir / "policy.json", c.content);
    const auto state = load();
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    EXPECT_FALSE(state.applied);
    EXPECT_EQ(state.rollout_id, c.rollout_id);
    EXPECT_EQ(state.ok, c.ok);
    EXPECT_EQ(state.reported, c.reported);
    EXPECT_EQ(state.organization, kOrganization);
    EXPECT_EQ(state.path, dir / "policy.json");
  }
}

// The stored envelope is verified again at every load: one of another organization, or one its
// signature no longer covers, is dropped and the rest of the state stays.
TEST_F(PolicyStateFile, StoredEnvelopeThatNoLongerVerifiesIsDropped) {
  auto state = empty_state(dir.path());
  state.applied = signed_envelope(policy_body("line-a", 3));
  state.rollout_id = "r1";
  ASSERT_TRUE(save_policy_state(state));

  const auto foreign = load("org-2");
  EXPECT_FALSE(foreign.applied);
  EXPECT_EQ(foreign.rollout_id, "r1");

  auto tampered = *state.applied;
  tampered["body"]["version"] = 4;
  state.applied = tampered;
  ASSERT_TRUE(save_policy_state(state));
  EXPECT_FALSE(load().applied);
}

}  // namespace
}  // namespace kvx::policy_sync
