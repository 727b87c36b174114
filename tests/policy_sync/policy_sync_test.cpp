/*
 * Tests policy_sync_step, which fetches a rollout at kPolicyPath and checks its signed envelope
 * against the organization and the last applied version. It then saves the policy state, reports
 * at kPolicyResultPath, applies the level and shield to the shared cells, and appends an outcome
 * line to uplink.log. The PolicySync fixture gives each step a fake backend, a fixed clock, a
 * software device key, an outbox and a consent store, and keeps one PolicyState across steps. A
 * pending report is sent before any new fetch. A policy that turns off collective learning
 * withdraws a granted consent record.
 */
#include "policy_sync/policy_sync.h"

#include <gtest/gtest.h>

#include <sstream>

#include "build_settings/build_settings.h"
#include "common/debug_text.h"
#include "consent/consent_decisions.h"
#include "crypto/p256.h"
#include "device_key/signer.h"
#include "policy_fixture.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/fake_registry.h"

namespace kvx::policy_sync {
namespace {

using consent_store::ConsentScope;
using test_support::empty_state;
using test_support::policy_body;
using test_support::signed_envelope;

// A fixed 32-byte scalar gives the same software key on every run for signing requests;
// from_scalar's result is dereferenced, so the scalar must be a valid key.
device_key::DeviceKey software_key() {
  const std::string scalar(32, '\x11');
  return device_key::DeviceKey(device_key::SoftwareDeviceKey{crypto::secret_of(scalar),
                                                             *crypto::p256::SigningKey::from_scalar(scalar)});
}

class PolicySync : public ::testing::Test {
 protected:
  // Creates the logs folder before any step writes to it and opens the outbox that consent
  // decisions go through. It also scripts a 200 answer for reports, so reports succeed unless a
  // test scripts otherwise.
  void SetUp() override {
    std::filesystem::create_directories(logs);
    auto opened = outbox::open_outbox(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    box = *opened;
    script_report(200);
  }

  // The step updates the fixture's state in place, so consecutive calls continue from the previous
  // outcome; a new link is built each call from the backend URL, signer and clock.
  PolicyStepResult step() {
    server_link::ServerLink link{backend.base_url(), signer, "certificate", clock};
    return policy_sync_step(state, {link, collective, box, level, observer, logs, clock});
  }

  // The policy answer; a missing envelope leaves out the member.
  void script_rollout(const nlohmann::json& rollout_id, const std::optional<nlohmann::json>& envelope) {
    // rollout_id is taken as JSON so that cases can send null or a number as well as a string.
    nlohmann::json answer = {{"rollout_id", rollout_id}};
    if (envelope) answer["policy"] = *envelope;
    backend.script_json(std::string(kPolicyPath), answer.dump());
  }
  // Report answers are always an empty object; only the status varies: 200 from SetUp, 503 for a
  // failing report.
  void script_report(int status) { backend.script_json(std::string(kPolicyResultPath), "{}", status); }

  // A state that has applied `envelope` under rollout r1 and reported it.
  void start_applied(const nlohmann::json& envelope) {
    // The state is saved to disk as well as set in memory, so reload() and a restart see the same
    // floor.
    state.applied = envelope;
    state.rollout_id = "r1";
    state.ok = true;
    state.reported = true;
    ASSERT_TRUE(save_policy_state(state));
  }

  // Reads policy.json afresh with the state's own key and organization, showing what a later start
  // would see rather than the memory copy.
  PolicyState reload() const { return load_policy_state(state.path, state.root_key, state.organization).state; }

  // Collects bodies in order across every step of the test, so counts grow from step to step.
  std::vector<std::string> bodies_sent_to(std::string_view path) const {
    std::vector<std::string> bodies;
    for (const auto& request : backend.requests()) {
      if (request.target == path) bodies.push_back(request.body);
    }
    return bodies;
  }
  // A log never written gives no lines, so an empty vector means nothing was logged.
  std::vector<std::string> log_lines(const char* name) const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(logs / name)) return lines;
    std::istringstream in(test::read_file(logs / name));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test::TempDir dir;
  std::filesystem::path logs = dir / "logs";
  test::FakeClock clock;  // 2026-12-11T14:40:00Z
  device_key::DeviceKeySigner signer{software_key()};
  test::FakeBackend backend;
  // The consent store writes through this fake; setting writable to false makes a withdrawal fail.
  std::shared_ptr<test::FakeQwordKey> registry = std::make_shared<test::FakeQwordKey>();
  consent_store::ConsentStore collective =
      consent_store::make_consent_store(dir.path(), ConsentScope::CollectiveLearning, registry, clock);
  outbox::Outbox box;
  service_cells::ProtectionLevel level;
  observe::Observer observer;
  // Starts as org-1's empty state, whose reported is true, so the first step fetches instead of
  // reporting.
  PolicyState state = empty_state(dir.path());
};

// From an empty state, one step sends {} to fetch and reports ok and rollout_id with keys in
// sorted order. The uplink line then shows the Applied outcome.
TEST_F(PolicySync, NewRolloutIsVerifiedStoredReportedAppliedAndLogged) {
  script_rollout("r1", signed_envelope(policy_body("line-a", 3, {{"max_action_level", 2}, {"features", {{"shield", false}}}})));
  const auto result = step();

  ASSERT_TRUE(result.outcome) << result.outcome.error();
  EXPECT_EQ(*result.outcome, PolicyOutcome(Applied{"line-a", 3}));
  EXPECT_EQ(bodies_sent_to(kPolicyPath), std::vector<std::string>{"{}"});
  EXPECT_EQ(bodies_sent_to(kPolicyResultPath), std::vector<std::string>{R"({"ok":true,"rollout_id":"r1"})"});
  EXPECT_EQ(log_lines("uplink.log"),
            std::vector<std::string>{R"(2026-12-11T14:40:00Z policy Ok(Applied { policy_id: "line-a", version: 3 }))"});

  // The saved state matches memory with reported true, because the report succeeded after the
  // save.
  const auto stored = reload();
  EXPECT_EQ(stored.applied, state.applied);
  EXPECT_EQ(stored.rollout_id, "r1");
  EXPECT_TRUE(stored.ok);
  EXPECT_TRUE(stored.reported);

  // The level reaches the pipe's cell and the observation, the shield follows the policy.
  EXPECT_EQ(level.level, 2);
  EXPECT_EQ(observer.max_action_level, 2);
  EXPECT_FALSE(observer.shield);
  ASSERT_TRUE(result.applied);
  EXPECT_EQ(result.applied->version, 3u);
  // No retry is asked for after this step.
  EXPECT_FALSE(result.retry_in);
}

// What each answer does to a state that applied line-a version 3 under rollout r1.
TEST_F(PolicySync, AnswersAfterAnAppliedPolicy) {
  // The floor for every case is line-a version 3, saved under r1 and already reported.
  const auto applied = signed_envelope(policy_body("line-a", 3, {{"max_action_level", 1}}));
  struct Case {
    const char* name;
    nlohmann::json rollout_id;
    std::optional<nlohmann::json> envelope;
    PolicyOutcome outcome;
    std::string policy_id_after;  // the applied policy after the step
    std::uint64_t version_after;
    std::optional<std::string> report;  // the result report's body
  };
  // A missing, non-string or repeated rollout id sends nothing and keeps r1; any new id gets
  // exactly one report, with ok false on a refusal. The same envelope again is Applied without a
  // change. A new body at version 3 is NotNewer. Another line is taken even at a lower version.
  const Case cases[] = {
      {"no rollout id", nullptr, signed_envelope(policy_body("line-a", 4)), Unchanged{}, "line-a", 3, std::nullopt},
      {"rollout id not a string", 5, signed_envelope(policy_body("line-a", 4)), Unchanged{}, "line-a", 3, std::nullopt},
      {"same rollout id", "r1", signed_envelope(policy_body("line-a", 4)), Unchanged{}, "line-a", 3, std::nullopt},
      {"no policy member", "r2", std::nullopt, Refused{policy::PolicyRefusal::Invalid}, "line-a", 3,
       R"({"ok":false,"rollout_id":"r2"})"},
      {"policy not an object", "r2", nlohmann::json("x"), Refused{policy::PolicyRefusal::Invalid}, "line-a", 3,
       R"({"ok":false,"rollout_id":"r2"})"},
      {"the applied envelope again", "r2", applied, Applied{"line-a", 3}, "line-a", 3,
       R"({"ok":true,"rollout_id":"r2"})"},
      {"same line, same version", "r2", signed_envelope(policy_body("line-a", 3, {{"max_action_level", 2}})),
       Refused{policy::PolicyRefusal::NotNewer}, "line-a", 3, R"({"ok":false,"rollout_id":"r2"})"},
      {"same line, lower version", "r2", signed_envelope(policy_body("line-a", 2)),
       Refused{policy::PolicyRefusal::NotNewer}, "line-a", 3, R"({"ok":false,"rollout_id":"r2"})"},
      {"same line, higher version", "r2", signed_envelope(policy_body("line-a", 4)), Applied{"line-a", 4}, "line-a",
       4, R"({"ok":true,"rollout_id":"r2"})"},
      {"another line, lower version", "r2", signed_envelope(policy_body("line-b", 1)), Applied{"line-b", 1}, "line-b",
       1, R"({"ok":true,"rollout_id":"r2"})"},
      {"another organization", "r2", signed_envelope(policy_body("line-a", 4, nlohmann::json::object(), "org-2")),
       Refused{policy::PolicyRefusal::WrongOrganization}, "line-a", 3, R"({"ok":false,"rollout_id":"r2"})"},
      {"forged", "r2", nlohmann::json{{"body", policy_body("line-a", 4)}, {"signature", applied["signature"]}},
       Refused{policy::PolicyRefusal::Invalid}, "line-a", 3, R"({"ok":false,"rollout_id":"r2"})"},
  };
  // Each case resets memory and disk to the same floor. The backend's request log is shared, so
  // only requests after before count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = empty_state(dir.path());
    start_applied(applied);
    const auto before = backend.requests().size();
    script_rollout(c.rollout_id, c.envelope);
    const auto result = step();

    ASSERT_TRUE(result.outcome) << result.outcome.error();
    EXPECT_EQ(*result.outcome, c.outcome);
    ASSERT_TRUE(result.applied);
    EXPECT_EQ(result.applied->policy_id, c.policy_id_after);
    EXPECT_EQ(result.applied->version, c.version_after);
    const auto requests = backend.requests();
    std::vector<std::string> reports;
    for (auto i = before; i < requests.size(); ++i) {
      if (requests[i].target == kPolicyResultPath) reports.push_back(requests[i].body);
    }
    EXPECT_EQ(reports, c.report ? std::vector<std::string>{*c.report} : std::vector<std::string>{});

    const auto stored = reload();
    // The stored id moves to r2 exactly when a report is sent. ok is false only for a refusal, so
    // Unchanged keeps r1's true.
    EXPECT_EQ(stored.rollout_id, c.report ? "r2" : "r1");
    EXPECT_EQ(stored.ok, !std::holds_alternative<Refused>(c.outcome));
    EXPECT_TRUE(stored.reported);
    // The envelope on disk equals the one in memory, whether it was kept or replaced.
    EXPECT_EQ(stored.applied, state.applied);
  }
}

// The first report gets 503, so the step returns ReportPending even though version 3 is saved and
// its level 1 is in force.
TEST_F(PolicySync, FailedReportStaysPendingAndIsRetriedBeforeAnyFetch) {
  script_report(503);
  script_rollout("r1", signed_envelope(policy_body("line-a", 3, {{"max_action_level", 1}})));
  auto result = step();
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(*result.outcome, PolicyOutcome(ReportPending{}));
  EXPECT_FALSE(reload().reported);
  EXPECT_EQ(level.level, 1);  // stored, so in force though not reported

  // Still failing: only the report is tried again.
  script_rollout("r2", signed_envelope(policy_body("line-a", 4)));
  // With the report still failing, the step resends the r1 report and does not fetch, so r2 stays
  // unseen and the fetch count stays 1.
  result = step();
  EXPECT_EQ(*result.outcome, PolicyOutcome(ReportPending{}));
  EXPECT_EQ(bodies_sent_to(kPolicyPath).size(), 1u);

  // Once the report succeeds, the step ends there as Unchanged, still without fetching; by then
  // the same r1 body has been sent three times.
  script_report(200);
  result = step();
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(*result.outcome, PolicyOutcome(Unchanged{}));
  EXPECT_EQ(bodies_sent_to(kPolicyPath).size(), 1u);
  EXPECT_EQ(bodies_sent_to(kPolicyResultPath),
            std::vector<std::string>(3, R"({"ok":true,"rollout_id":"r1"})"));
  EXPECT_TRUE(reload().reported);

  // Then the next step fetches again.
  result = step();
  EXPECT_EQ(*result.outcome, PolicyOutcome(Applied{"line-a", 4}));
  EXPECT_EQ(log_lines("uplink.log").back(), R"(2026-12-11T14:40:00Z policy Ok(Applied { policy_id: "line-a", version: 4 }))");
  // The first uplink line is ReportPending, so steps that only retry a report log their outcome
  // too.
  EXPECT_EQ(log_lines("uplink.log")[0], "2026-12-11T14:40:00Z policy Ok(ReportPending)");
}

// A 500 on the fetch is logged as Err and sends no report. Level 2 comes again from the saved
// envelope, which names no shield, and the shield is on.
TEST_F(PolicySync, FailedFetchIsLoggedAndTheStoredPolicyAppliedAgain) {
  start_applied(signed_envelope(policy_body("line-a", 3, {{"max_action_level", 2}})));
  backend.script_json(std::string(kPolicyPath), "{}", 500);
  const auto result = step();
  EXPECT_EQ(result.outcome, Result<PolicyOutcome>(fail("HTTP 500")));
  EXPECT_EQ(log_lines("uplink.log"), std::vector<std::string>{R"(2026-12-11T14:40:00Z policy Err("HTTP 500"))"});
  EXPECT_EQ(level.level, 2);
  EXPECT_EQ(observer.max_action_level, 2);
  EXPECT_TRUE(observer.shield);
  EXPECT_TRUE(bodies_sent_to(kPolicyResultPath).empty());

  // An answer nested 100,000 deep is refused before anything walks it.
  backend.script_json(std::string(kPolicyPath),
                      R"({"rollout_id":"r2","policy":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  EXPECT_EQ(step().outcome, Result<PolicyOutcome>(fail("malformed response")));
  // The refused deep answer leaves the state's rollout id at r1.
  EXPECT_EQ(state.rollout_id, "r1");
}

// Without a valid applied policy the shield comes on and the levels keep their values.
TEST_F(PolicySync, WithoutAValidPolicyTheShieldIsOnAndTheLevelStays) {
  // Levels preset to 2 with the shield off show which cells the refusal touches: only the shield.
  level.level = 2;
  observer.shield = false;
  observer.max_action_level = 2;
  // A rollout without a policy member is Invalid, and with no earlier applied policy
  // result.applied is empty.
  script_rollout("r1", std::nullopt);
  const auto result = step();
  EXPECT_EQ(*result.outcome, PolicyOutcome(Refused{policy::PolicyRefusal::Invalid}));
  EXPECT_FALSE(result.applied);
  EXPECT_TRUE(observer.shield);
  EXPECT_EQ(level.level, 2);
  EXPECT_EQ(observer.max_action_level, 2);
}

// A state that cannot be saved sends no report; the next step delivers it from memory.
TEST_F(PolicySync, UnsavedStateIsReportedFromMemoryNextTime) {
  // The gone folder does not exist yet, so the save fails. The step then returns an error, marks
  // the memory state unreported and still puts the policy in force.
  state.path = dir / "gone" / "policy.json";
  script_rollout("r1", signed_envelope(policy_body("line-a", 3)));
  auto result = step();
  ASSERT_FALSE(result.outcome);
  EXPECT_EQ(log_lines("uplink.log"),
            std::vector<std::string>{"2026-12-11T14:40:00Z policy Err(" + debug_quoted(result.outcome.error()) + ")"});
  EXPECT_TRUE(bodies_sent_to(kPolicyResultPath).empty());
  EXPECT_FALSE(state.reported);
  ASSERT_TRUE(result.applied);  // in force from memory

  // With the folder in place, the pending report goes first. The step fetches nothing new, returns
  // Unchanged and saves reported as true.
  std::filesystem::create_directories(dir / "gone");
  result = step();
  ASSERT_TRUE(result.outcome) << result.outcome.error();
  EXPECT_EQ(*result.outcome, PolicyOutcome(Unchanged{}));
  EXPECT_EQ(bodies_sent_to(kPolicyResultPath), std::vector<std::string>{R"({"ok":true,"rollout_id":"r1"})"});
  EXPECT_TRUE(reload().reported);
}

// The rollout id is stored and reported as the server sent it, so its bound counts bytes; one over
// it is refused like a malformed answer: nothing stored or reported, the applied policy stays.
TEST_F(PolicySync, RolloutIdOverItsBoundIsRefusedBeforeAnythingChanges) {
  const auto applied = signed_envelope(policy_body("line-a", 3, {{"max_action_level", 1}}));
  const auto newer = signed_envelope(policy_body("line-a", 4, {{"max_action_level", 2}}));
  std::string two_byte_characters;  // 513 of U+00E9, 1026 bytes
  // kMaxRolloutIdBytes / 2 + 1 pairs: with the 1024 bound this is 513 two-byte characters, or 1026
  // bytes, one character over.
  for (std::size_t i = 0; i < kMaxRolloutIdBytes / 2 + 1; ++i) two_byte_characters += "\xc3\xa9";
  struct Case {
    const char* name;
    std::string rollout_id;
    Result<PolicyOutcome> outcome;
    std::uint64_t version_after;
  };
  const Case cases[] = {
      {"at the bound", std::string(kMaxRolloutIdBytes, 'r'), Applied{"line-a", 4}, 4},
      // Written as \u0001 each, six times longer in the file, which still fits.
      {"control characters at the bound", std::string(kMaxRolloutIdBytes, '\x01'), Applied{"line-a", 4}, 4},
      {"one byte over", std::string(kMaxRolloutIdBytes + 1, 'r'), fail("rollout_id of 1025 bytes over 1024"), 3},
      {"513 two-byte characters", two_byte_characters, fail("rollout_id of 1026 bytes over 1024"), 3},
  };
  // Each case restarts from version 3 under r1 and offers version 4 under the case's id. A refused
  // id leaves version 3, level 1 and r1. An accepted id applies level 2 and sends one report.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = empty_state(dir.path());
    start_applied(applied);
    const auto reports_before = bodies_sent_to(kPolicyResultPath).size();
    script_rollout(c.rollout_id, newer);
    const auto result = step();

    EXPECT_EQ(result.outcome, c.outcome);
    ASSERT_TRUE(result.applied);
    EXPECT_EQ(result.applied->version, c.version_after);
    EXPECT_EQ(level.level, c.version_after == 4 ? 2 : 1);
    EXPECT_EQ(bodies_sent_to(kPolicyResultPath).size(), reports_before + (c.outcome ? 1 : 0));
    const auto stored = reload();
    EXPECT_EQ(stored.rollout_id, c.outcome ? c.rollout_id : "r1");
    EXPECT_EQ(reverify_applied_policy(stored)->version, c.version_after);
    // Errors and successes alike log the timestamp followed by policy_result_text of the outcome.
    EXPECT_EQ(log_lines("uplink.log").back(), "2026-12-11T14:40:00Z " + policy_result_text(c.outcome));
  }
}

// A server without the policy key re-sends the current envelope under a rollout id of 1.1 MB,
// after which a policy.json too large to read would leave the next start without a floor: the
// older envelope it replays, refused before, must be refused after the restart too.
TEST_F(PolicySync, OverlongRolloutIdCannotEraseTheFloorAcrossARestart) {
  // Applying version 3 under r1 and then refusing version 2 under r2 leaves r2 saved with version
  // 3 as the floor.
  const auto current = signed_envelope(policy_body("line-a", 3, {{"max_action_level", 2}}));
  const auto older = signed_envelope(policy_body("line-a", 2, {{"max_action_level", 1}}));
  script_rollout("r1", current);
  ASSERT_EQ(step().outcome, Result<PolicyOutcome>(Applied{"line-a", 3}));
  script_rollout("r2", older);
  ASSERT_EQ(step().outcome, Result<PolicyOutcome>(Refused{policy::PolicyRefusal::NotNewer}));

  // 1.1 million bytes is over kMaxRolloutIdBytes, so the step fails before saving. The file stays
  // within its bound, still names r2, and only the two earlier reports exist.
  script_rollout(std::string(1'100'000, 'r'), current);
  EXPECT_FALSE(step().outcome);
  EXPECT_LE(std::filesystem::file_size(state.path), kMaxPolicyFileBytes);
  EXPECT_EQ(reload().rollout_id, "r2");
  EXPECT_EQ(bodies_sent_to(kPolicyResultPath).size(), 2u);

  // The next start, from the file alone.
  test::write_file(dir / "device" / "organization", std::string(test_support::kOrganization));
  // The cells are reset so that what start_policy leaves in them comes from the file alone.
  level.level = 0;
  observer.max_action_level = 0;
  auto started =
      start_policy(dir.path(), dir / "device", build_settings::policy_root_key_hex(), logs, {level, observer});
  ASSERT_TRUE(started.state);
  ASSERT_TRUE(started.applied);
  EXPECT_EQ(started.applied->version, 3u);
  EXPECT_EQ(level.level, 2);
  // Later steps continue from the restarted state, so the floor they check is the one read back
  // from disk.
  state = std::move(*started.state);

  script_rollout("r4", older);
  const auto replay = step();
  // The replayed version 2 is still NotNewer against the reloaded version 3, and its refusal is
  // reported under r4.
  EXPECT_EQ(replay.outcome, Result<PolicyOutcome>(Refused{policy::PolicyRefusal::NotNewer}));
  ASSERT_TRUE(replay.applied);
  EXPECT_EQ(replay.applied->version, 3u);
  EXPECT_EQ(level.level, 2);
  EXPECT_EQ(bodies_sent_to(kPolicyResultPath).back(), R"({"ok":false,"rollout_id":"r4"})");
  EXPECT_TRUE(log_lines("errors.log").empty());
}

// A policy.json that cannot be read at start-up holds no floor: the start is an empty state, says
// why in errors.log, and the next rollout is applied at any version, one below the lost floor too.
TEST_F(PolicySync, AStartOnAnUnreadableOrDamagedStateTakesTheNextPolicyAtAnyVersion) {
  // Version 5 is saved as the floor, and then each case overwrites its file with an unreadable
  // text before the start.
  const auto floor = signed_envelope(policy_body("line-a", 5, {{"max_action_level", 2}}));
  const auto older = signed_envelope(policy_body("line-a", 2, {{"max_action_level", 1}}));
  test::write_file(dir / "device" / "organization", std::string(test_support::kOrganization));
  for (const auto& c : test_support::unreadable_states()) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(logs / "errors.log");
    state = empty_state(dir.path());
    start_applied(floor);
    test::write_file(state.path, c.content);
    level.level = 0;

    auto started =
        start_policy(dir.path(), dir / "device", build_settings::policy_root_key_hex(), logs, {level, observer});
    ASSERT_TRUE(started.state);
    // The start applies nothing, leaves level 0 and logs one errors.log line with the case's
    // cause.
    EXPECT_FALSE(started.applied);
    EXPECT_EQ(level.level, 0);
    EXPECT_EQ(log_lines("errors.log"), std::vector<std::string>{"policy state unreadable, started empty: " + c.cause});
    state = std::move(*started.state);

    script_rollout("r2", older);
    const auto result = step();
    // Version 2 is applied below the lost 5 because the empty state has nothing to compare with;
    // level 1 comes from its max_action_level.
    EXPECT_EQ(result.outcome, Result<PolicyOutcome>(Applied{"line-a", 2}));
    EXPECT_EQ(level.level, 1);
    EXPECT_EQ(bodies_sent_to(kPolicyResultPath).back(), R"({"ok":true,"rollout_id":"r2"})");
    EXPECT_EQ(reverify_applied_policy(reload())->version, 2u);
  }
}

// Each test starts from a saved policy with collective_learning false. SetUp's answer repeats r1
// without a policy member, so steps return Unchanged and only the withdrawal acts.
class CollectiveWithdrawal : public PolicySync {
 protected:
  void SetUp() override {
    PolicySync::SetUp();
    start_applied(signed_envelope(policy_body("line-a", 3, {{"features", {{"collective_learning", false}}}})));
    script_rollout("r1", std::nullopt);
  }
};

TEST_F(CollectiveWithdrawal, GrantedRecordIsWithdrawnOnceUnderItsOwnPolicyVersion) {
  // A granted decision under policy version 2.1; the step withdraws it, keeping 2.1, taking
  // decided_at from the fake clock and setting the revision to 2.
  ASSERT_TRUE(consent::record_consent_decision(collective, true, "2.1", 1'700'000'000, box));
  auto result = step();
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(*result.outcome, PolicyOutcome(Unchanged{}));
  // A stored withdrawal gives a zero retry_in, while a step that writes nothing gives none.
  EXPECT_EQ(result.retry_in, Duration{});
  const auto record = consent_store::load_consent_record(collective);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->granted);
  EXPECT_EQ(record->policy_version, "2.1");
  EXPECT_EQ(record->decided_at, "2026-12-11T14:40:00Z");
  EXPECT_EQ(record->revision, 2u);

  // Already withdrawn: nothing is written and no retry is asked for.
  result = step();
  EXPECT_FALSE(result.retry_in);
  EXPECT_EQ(consent_store::load_consent_record(collective)->revision, 2u);
  EXPECT_TRUE(log_lines("errors.log").empty());
}

// Without a stored record, nothing is withdrawn or created and no retry is asked for.
TEST_F(CollectiveWithdrawal, NoRecordMeansNoWithdrawal) {
  EXPECT_FALSE(step().retry_in);
  EXPECT_FALSE(consent_store::load_consent_record(collective));
}

// With the registry unwritable, the record stays granted, the failure goes to errors.log and
// retry_in is 60 seconds. The policy outcome is still Unchanged, and that is all uplink.log shows.
TEST_F(CollectiveWithdrawal, FailedWithdrawalIsLoggedAndRetriedInAMinute) {
  ASSERT_TRUE(consent::record_consent_decision(collective, true, "2.1", 1'700'000'000, box));
  registry->writable = false;
  const auto result = step();
  EXPECT_EQ(*result.outcome, PolicyOutcome(Unchanged{}));
  EXPECT_EQ(result.retry_in, (Duration{60, 0}));
  EXPECT_EQ(log_lines("errors.log"),
            std::vector<std::string>{"collective withdrawal not stored: Permission denied (os error 13)"});
  EXPECT_TRUE(consent_store::load_consent_record(collective)->granted);
  EXPECT_EQ(log_lines("uplink.log"), std::vector<std::string>{"2026-12-11T14:40:00Z policy Ok(Unchanged)"});
}

}  // namespace
}  // namespace kvx::policy_sync
