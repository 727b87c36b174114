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
  LoadedPolicyState load(std::string_view organization = kOrganization) {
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

  const auto loaded = load().state;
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
      {"{}", std::nullopt, false, true},
      {R"({"ok":true,"rollout_id":"r1"})", "r1", true, true},
      {R"({"ok":1,"reported":"no","rollout_id":7,"applied":"x"})", std::nullopt, false, true},
      {R"({"ok":true,"reported":false,"rollout_id":"r2","applied":null})", "r2", true, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "policy.json");
    if (c.content) test::write_file(dir / "policy.json", c.content);
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    const auto loaded = load();
    EXPECT_FALSE(loaded.unreadable) << *loaded.unreadable;
    const auto& state = loaded.state;
    EXPECT_FALSE(state.applied);
    EXPECT_EQ(state.rollout_id, c.rollout_id);
    EXPECT_EQ(state.ok, c.ok);
    EXPECT_EQ(state.reported, c.reported);
    EXPECT_EQ(state.organization, kOrganization);
    EXPECT_EQ(state.path, dir / "policy.json");
  }
}

// A file that is there but cannot be read is an empty state, with the cause for the start's log.
TEST_F(PolicyStateFile, ExistingFileThatCannotBeReadIsAnEmptyStateWithItsCause) {
  const std::string over_bound = R"({"rollout_id":")" + std::string(kMaxPolicyFileBytes, 'x') + R"("})";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: a folder in its place
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "not a JSON object"},
      {"not json", "not json", "not a JSON object"},
      {"an array", "[1,2]", "not a JSON object"},
      {"cut short", R"({"applied":null,"ok":tr)", "not a JSON object"},
      {"over the bound", over_bound, "File too large (os error 27)"},
      {"a folder", std::nullopt, "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "policy.json");
    if (c.content) {
      test::write_file(dir / "policy.json", *c.content);
    } else {
      std::filesystem::create_directory(dir / "policy.json");
    }
    const auto loaded = load();
    EXPECT_EQ(loaded.unreadable, c.error);
    EXPECT_FALSE(loaded.state.applied);
    EXPECT_FALSE(loaded.state.rollout_id);
    EXPECT_FALSE(loaded.state.ok);
    EXPECT_TRUE(loaded.state.reported);
  }
}

// The writer and the reader share one bound: a text of exactly the bound is written and read
// back, one byte more is not written and the file keeps its last state.
TEST_F(PolicyStateFile, WriterNeverWritesWhatTheReaderRefuses) {
  auto state = empty_state(dir.path());
  state.rollout_id = "";
  const std::size_t room = kMaxPolicyFileBytes - policy_state_text(state).size();

  state.rollout_id = std::string(room, 'r');
  ASSERT_TRUE(save_policy_state(state));
  EXPECT_EQ(std::filesystem::file_size(dir / "policy.json"), kMaxPolicyFileBytes);
  const auto loaded = load();
  EXPECT_FALSE(loaded.unreadable) << *loaded.unreadable;
  EXPECT_EQ(loaded.state.rollout_id, state.rollout_id);

  const auto before = test::read_file(dir / "policy.json");
  state.rollout_id = std::string(room + 1, 'r');
  EXPECT_EQ(save_policy_state(state), Status(fail("policy state of 1048577 bytes over 1048576")));
  EXPECT_EQ(test::read_file(dir / "policy.json"), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "policy.tmp"));
}

// The stored envelope is verified again at every load: one of another organization, or one its
// signature no longer covers, is dropped and the rest of the state stays.
TEST_F(PolicyStateFile, StoredEnvelopeThatNoLongerVerifiesIsDropped) {
  auto state = empty_state(dir.path());
  state.applied = signed_envelope(policy_body("line-a", 3));
  state.rollout_id = "r1";
  ASSERT_TRUE(save_policy_state(state));

  const auto foreign = load("org-2").state;
  EXPECT_FALSE(foreign.applied);
  EXPECT_EQ(foreign.rollout_id, "r1");

  auto tampered = *state.applied;
  tampered["body"]["version"] = 4;
  state.applied = tampered;
  ASSERT_TRUE(save_policy_state(state));
  EXPECT_FALSE(load().state.applied);
}

}  // namespace
}  // namespace kvx::policy_sync
