/*
 * Checks policy envelope verification and the policy record parser. An envelope is JSON with
 * exactly a body and a signature member, and the signature covers the canonical JSON of the body.
 * verify_policy_envelope refuses forged or malformed envelopes first, then a wrong organization,
 * then a version not above the optional minimum, and finally a bad policy record. refusal_cases
 * pins which refusal wins when several apply. The ParsePolicy and PolicyFields tests walk each
 * field's accepted range and each single-field helper.
 */
#include <gtest/gtest.h>

#include "policy/policy.h"
#include "signed_envelope/signed_envelope.h"
#include "support/test_signing.h"

namespace kvx::policy {
namespace {

using nlohmann::json;

constexpr std::string_view kOrganization = "org-1";

// Verifies against the test policy root and org-1, so each case varies only the text and the
// minimum.
std::expected<VerifiedPolicy, PolicyRefusal> verify(std::string_view text, std::optional<std::uint64_t> minimum = {}) {
  return verify_policy_envelope(text, test::test_policy_root().public_key(), kOrganization, minimum);
}

// Signs the body's canonical form with key, by default the test root, so a case can be forged just
// by passing another key.
std::string signed_body(const json& body, const test::TestSigningKey& key = test::test_policy_root()) {
  return test::signed_envelope_text("body", body, key);
}

TEST(PolicyEnvelope, SignedEnvelopeGivesItsPolicy) {
  const auto verified = verify(test::signed_policy_envelope(kOrganization, "line-a", 7, {{"max_action_level", 2}}));
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->policy_id, "line-a");
  EXPECT_EQ(verified->version, 7u);
  EXPECT_EQ(verified->policy.max_action_level, 2);
}

TEST(PolicyEnvelope, MembersInAnotherOrderWithBlanksVerifyTheSame) {
  const json body = test::policy_body(kOrganization, "p", 3, {{"experimental", true}});
  const std::string signature = test::base64(test::test_policy_root().sign(signed_envelope::canonical_json_bytes(body)));
  // The text is built by hand with the signature first, spaces, and a body indented by two.
  // Because the signature covers the canonical bytes of the body and not the received text, the
  // layout and member order do not matter.
  const std::string text = "{ \"signature\" : \"" + signature + "\",\n \"body\" : " + body.dump(2) + " }";
  const auto verified = verify(text);
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(verified->policy.experimental);
}

struct RefusalCase {
  const char* name;
  std::string text;
  std::optional<std::uint64_t> minimum;
  PolicyRefusal expected;
};

std::vector<RefusalCase> refusal_cases() {
  const auto& root = test::test_policy_root();
  // A key derived from a label other than the root's: its signatures are well formed but do not
  // verify.
  const auto other = test::TestSigningKey::from_label("not the policy root");
  const json good = test::policy_body(kOrganization, "p", 5);
  // A body from another organization that also carries an out-of-range level, used to show which
  // refusal wins.
  const json foreign_bad = test::policy_body("org-2", "p", 5, {{"max_action_level", 9}});
  const std::string canonical = signed_envelope::canonical_json_bytes(good);
  const auto envelope = [](const json& body, const std::string& signature_bytes) {
    return json{{"body", body}, {"signature", test::base64(signature_bytes)}}.dump();
  };
  json extra = good;
  extra["comment"] = "x";
  json extra_foreign = extra;
  extra_foreign["organization_id"] = "org-2";
  json no_organization = good;
  no_organization.erase("organization_id");
  json numeric_organization = good;
  numeric_organization["organization_id"] = 1;
  json numeric_policy_id = good;
  numeric_policy_id["policy_id"] = 1;
  json no_policy = good;
  no_policy.erase("policy");
  json null_policy = good;
  null_policy["policy"] = nullptr;
  json non_ascii = good;
  non_ascii["policy_id"] = "caf\xc3\xa9";
  // Replaces only the version and signs correctly, so any refusal can come only from the version
  // value.
  const auto with_version = [&](json version) {
    json body = good;
    body["version"] = std::move(version);
    return signed_body(body);
  };
  // A correctly signed envelope with one extra top-level member.
  json third = json::parse(signed_body(good));
  third["extra"] = 1;
  json only_body = json::parse(signed_body(good));
  only_body.erase("signature");
  // One byte shorter than the signature as made.
  std::string short_signature = root.sign(canonical).substr(0, 63);
  // Built piece by piece: g++ 12 at -O3 warns falsely on string insert.
  const std::string whole_signature = test::base64(root.sign(canonical));
  // A line break is inserted after the 40th character of otherwise valid Base64; the envelope must
  // still be refused.
  std::string broken_signature = whole_signature.substr(0, 40);
  broken_signature.push_back('\n');
  broken_signature.append(whole_signature, 40);
  // 65,537 spaces after a valid envelope push the text past 64 KiB whatever the envelope holds.
  const std::string large = signed_body(good) + std::string(65'537, ' ');

  // A forgery or a bad envelope shape gives Invalid even when the organization or version is also
  // wrong. A valid signature from another organization gives WrongOrganization even with a bad
  // version or policy. A version at or below the minimum gives NotNewer even with a bad policy.
  return {
      {"forged, own organization", signed_body(good, other), {}, PolicyRefusal::Invalid},
      {"forged, other organization", signed_body(foreign_bad, other), {}, PolicyRefusal::Invalid},
      {"forged, older version", signed_body(good, other), 9, PolicyRefusal::Invalid},
      {"signature S + L", envelope(good, test::with_scalar_plus_order(root.sign(canonical))), {}, PolicyRefusal::Invalid},
      {"signature of 63 bytes", envelope(good, short_signature), {}, PolicyRefusal::Invalid},
      {"signature not Base64",
       json{{"body", good}, {"signature", "not base64!"}}.dump(), {}, PolicyRefusal::Invalid},
      {"signature with a line break", json{{"body", good}, {"signature", broken_signature}}.dump(), {},
       PolicyRefusal::Invalid},
      {"signature a number", json{{"body", good}, {"signature", 1}}.dump(), {}, PolicyRefusal::Invalid},
      {"third member", third.dump(), {}, PolicyRefusal::Invalid},
      {"only body", only_body.dump(), {}, PolicyRefusal::Invalid},
      {"body not an object", json{{"body", json::array()}, {"signature", ""}}.dump(), {}, PolicyRefusal::Invalid},
      {"not JSON", "{\"body\":", {}, PolicyRefusal::Invalid},
      {"an array", "[]", {}, PolicyRefusal::Invalid},
      {"larger than 64 KiB", large, {}, PolicyRefusal::Invalid},
      {"non-ASCII body, validly signed", signed_body(non_ascii), {}, PolicyRefusal::Invalid},
      {"extra body member", signed_body(extra), {}, PolicyRefusal::Invalid},
      {"extra body member, other organization", signed_body(extra_foreign), {}, PolicyRefusal::Invalid},
      {"other organization, bad policy", signed_body(foreign_bad), {}, PolicyRefusal::WrongOrganization},
      {"other organization, older version", signed_body(foreign_bad), 9, PolicyRefusal::WrongOrganization},
      {"organization missing", signed_body(no_organization), {}, PolicyRefusal::WrongOrganization},
      {"organization a number", signed_body(numeric_organization), {}, PolicyRefusal::WrongOrganization},
      {"organization in other case", signed_body(test::policy_body("ORG-1", "p", 5)), {},
       PolicyRefusal::WrongOrganization},
      {"policy_id a number", signed_body(numeric_policy_id), {}, PolicyRefusal::Invalid},
      {"version 0", with_version(0), {}, PolicyRefusal::Invalid},
      {"version -1", with_version(-1), {}, PolicyRefusal::Invalid},
      {"version 1.0", with_version(1.0), {}, PolicyRefusal::Invalid},
      {"version a string", with_version("5"), {}, PolicyRefusal::Invalid},
      {"version missing", with_version(nullptr), {}, PolicyRefusal::Invalid},
      {"version equal to the minimum", signed_body(good), 5, PolicyRefusal::NotNewer},
      {"version below the minimum", signed_body(good), 6, PolicyRefusal::NotNewer},
      {"older with a bad policy",
       signed_body(test::policy_body(kOrganization, "p", 5, {{"max_action_level", 3}})), 5, PolicyRefusal::NotNewer},
      {"policy missing", signed_body(no_policy), {}, PolicyRefusal::Invalid},
      {"policy null", signed_body(null_policy), {}, PolicyRefusal::Invalid},
      {"bad policy", signed_body(test::policy_body(kOrganization, "p", 5, {{"max_action_level", 3}})), {},
       PolicyRefusal::Invalid},
  };
}

TEST(PolicyEnvelope, RefusalsInTheirOrder) {
  for (const auto& c : refusal_cases()) {
    const auto result = verify(c.text, c.minimum);
    ASSERT_FALSE(result.has_value()) << c.name;
    // Comparing the texts makes a failure print refusal names rather than numbers.
    EXPECT_EQ(policy_refusal_text(result.error()), policy_refusal_text(c.expected)) << c.name;
  }
}

TEST(PolicyEnvelope, VersionPassesAboveTheMinimumOrWithoutOne) {
  // UINT64_MAX is accepted and counts as above UINT64_MAX - 1, so the top of the range is usable.
  // Version 1 is the lowest accepted, since 0 is refused.
  const std::string text = test::signed_policy_envelope(kOrganization, "p", UINT64_MAX);
  EXPECT_TRUE(verify(text).has_value());
  EXPECT_TRUE(verify(text, UINT64_MAX - 1).has_value());
  EXPECT_TRUE(verify(test::signed_policy_envelope(kOrganization, "p", 1)).has_value());
  EXPECT_TRUE(verify(test::signed_policy_envelope(kOrganization, "p", 6), 5).has_value());
}

TEST(PolicyEnvelope, RefusalTextsAndCodes) {
  EXPECT_EQ(policy_refusal_text(PolicyRefusal::Invalid), "Invalid");
  EXPECT_EQ(policy_refusal_text(PolicyRefusal::WrongOrganization), "WrongOrganization");
  EXPECT_EQ(policy_refusal_text(PolicyRefusal::NotNewer), "NotNewer");
  // The numeric values of two refusals are pinned as well as their texts.
  EXPECT_EQ(static_cast<int>(PolicyRefusal::WrongOrganization), 1);
  EXPECT_EQ(static_cast<int>(PolicyRefusal::NotNewer), 2);
}

TEST(PolicyEnvelope, DeepNestingIsRefusedWithoutACrash) {
  // 100,000 levels exceed the size limit; 30,000 levels fit in it and still are refused.
  for (const std::size_t depth : {std::size_t{100'000}, std::size_t{30'000}}) {
    // Each level adds one '[' and one ']'. So 30,000 levels take 60,000 bytes plus the wrapper,
    // under 64 KiB, and 100,000 levels take 200,000 bytes, over it.
    const std::string text = "{\"body\":{\"policy\":" + std::string(depth, '[') + std::string(depth, ']') +
                             "},\"signature\":\"\"}";
    const auto result = verify(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), PolicyRefusal::Invalid);
  }
}

// Every rule of the policy record; `valid` tells whether parse_policy accepts it.
struct PolicyCase {
  const char* text;
  bool valid;
};

TEST(ParsePolicy, EveryRange) {
  // Each top-level field is optional and may be null as a whole. Inside a field, a null, a wrong
  // type, a wrong case, an unknown key or an out-of-range number is refused, and integers must be
  // written as integers, so 1.0 and 1e0 fail.
  const PolicyCase cases[] = {
      {R"({})", true},
      {R"([])", false},
      {R"(null)", false},
      {R"({"unknown": 1})", false},
      {R"({"features": null, "max_action_level": null, "updates": null, "maintenance_windows": null,
           "limits": null, "experimental": null, "legal_basis": null})", true},
      // features
      {R"({"features": {}})", true},
      {R"({"features": {"shield": true, "flow": false, "vault": true, "storage": false,
                        "collective_learning": true}})", true},
      {R"({"features": {"shield": false, "printing": true}})", false},
      {R"({"features": {"shield": null}})", false},
      {R"({"features": {"shield": 1}})", false},
      {R"({"features": {"Shield": true}})", false},
      {R"({"features": []})", false},
      // max_action_level
      {R"({"max_action_level": 0})", true},
      {R"({"max_action_level": 2})", true},
      {R"({"max_action_level": 3})", false},
      {R"({"max_action_level": -1})", false},
      {R"({"max_action_level": 1.0})", false},
      {R"({"max_action_level": 1e0})", false},
      {R"({"max_action_level": "1"})", false},
      // updates
      {R"({"updates": {}})", true},
      {R"({"updates": {"channel": "beta", "automatic": false}})", true},
      {R"({"updates": {"channel": "canary"}})", false},
      {R"({"updates": {"channel": "Stable"}})", false},
      {R"({"updates": {"channel": null}})", false},
      {R"({"updates": {"automatic": null}})", false},
      {R"({"updates": {"automatic": "yes"}})", false},
      {R"({"updates": {"ring": 1}})", false},
      // maintenance_windows
      {R"({"maintenance_windows": []})", true},
      {R"({"maintenance_windows": [{"day": "mon", "start": "00:00", "minutes": 15}]})", true},
      {R"({"maintenance_windows": [{"day": "sun", "start": "23:59", "minutes": 720}]})", true},
      {R"({"maintenance_windows": [{"day": "mon", "start": "7:00", "minutes": 60}]})", false},
      {R"({"maintenance_windows": [{"day": "mon", "start": "24:00", "minutes": 60}]})", false},
      {R"({"maintenance_windows": [{"day": "mon", "start": "12:60", "minutes": 60}]})", false},
      {R"({"maintenance_windows": [{"day": "mon", "start": "07:00 ", "minutes": 60}]})", false},
      {R"({"maintenance_windows": [{"day": "mon", "start": "07:00", "minutes": 14}]})", false},
      {R"({"maintenance_windows": [{"day": "mon", "start": "07:00", "minutes": 721}]})", false},
      {R"({"maintenance_windows": [{"day": "Mon", "start": "07:00", "minutes": 60}]})", false},
      {R"({"maintenance_windows": [{"day": "monday", "start": "07:00", "minutes": 60}]})", false},
      {R"({"maintenance_windows": [{"day": "mon", "start": "07:00"}]})", false},
      {R"({"maintenance_windows": [{"day": "mon", "start": "07:00", "minutes": 60, "x": 1}]})", false},
      {R"({"maintenance_windows": [{"day": "mon", "start": "07:00", "minutes": null}]})", false},
      {R"({"maintenance_windows": [null]})", false},
      {R"({"maintenance_windows": {}})", false},
      // limits
      {R"({"limits": {}})", true},
      {R"({"limits": {"agent_cpu_percent": 1, "upload_kib_per_day": 16}})", true},
      {R"({"limits": {"agent_cpu_percent": 10, "upload_kib_per_day": 4096}})", true},
      {R"({"limits": {"agent_cpu_percent": 0}})", false},
      {R"({"limits": {"agent_cpu_percent": 11}})", false},
      {R"({"limits": {"agent_cpu_percent": null}})", false},
      {R"({"limits": {"upload_kib_per_day": 15}})", false},
      {R"({"limits": {"upload_kib_per_day": 4097}})", false},
      {R"({"limits": {"upload_kib_per_day": null}})", false},
      {R"({"limits": {"disk": 1}})", false},
      // experimental
      {R"({"experimental": true})", true},
      {R"({"experimental": 1})", false},
      // legal_basis
      {R"({"legal_basis": {"basis": "contract", "dpia_ref": "DPIA-2026/01_a.b"}})", true},
      {R"({"legal_basis": {"basis": "legitimate_interest", "dpia_ref": "x"}})", true},
      {R"({"legal_basis": {"basis": "legal_obligation", "dpia_ref": "x"}})", true},
      {R"({"legal_basis": {"basis": "contract"}})", false},
      {R"({"legal_basis": {"basis": "consent", "dpia_ref": "x"}})", false},
      {R"({"legal_basis": {"basis": "contract", "dpia_ref": ""}})", false},
      {R"({"legal_basis": {"basis": "contract", "dpia_ref": "a b"}})", false},
      {R"({"legal_basis": {"basis": "contract", "dpia_ref": null}})", false},
      {R"({"legal_basis": {"basis": null, "dpia_ref": "x"}})", false},
      {R"({"legal_basis": {"basis": "contract", "dpia_ref": "x", "note": "y"}})", false},
  };
  // The edges pinned here: action level 0 to 2, window minutes 15 to 720, start times 00:00 to
  // 23:59 with two-digit parts, CPU percent 1 to 10, and upload 16 to 4096 KiB a day. Days,
  // channels and bases are lower-case names.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_policy(json::parse(c.text)).has_value(), c.valid) << c.text;
  }
}

TEST(ParsePolicy, MaintenanceWindowsUpToFourteen) {
  json windows = json::array();
  // Fourteen identical windows are accepted: only the count is limited, not duplicates.
  for (int i = 0; i < 14; ++i) windows.push_back(json{{"day", "tue"}, {"start", "01:30"}, {"minutes", 30}});
  const json policy = {{"maintenance_windows", windows}};
  const auto fourteen = parse_policy(policy);
  ASSERT_TRUE(fourteen.has_value());
  ASSERT_EQ(fourteen->maintenance_windows.size(), 14u);
  EXPECT_EQ(fourteen->maintenance_windows[0], (MaintenanceWindow{Weekday::tue, ClockTime{1, 30}, 30}));
  // Adding a fifteenth window makes the whole record invalid.
  windows.push_back(windows[0]);
  const json fifteen = {{"maintenance_windows", windows}};
  EXPECT_FALSE(parse_policy(fifteen).has_value());
}

TEST(ParsePolicy, DefaultsAndValues) {
  const auto defaults = parse_policy(json::object());
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(*defaults, Policy{});
  EXPECT_TRUE(defaults->features.empty());
  EXPECT_EQ(defaults->max_action_level, 0);
  EXPECT_EQ(defaults->updates, (UpdateSettings{UpdateChannel::stable, true}));
  EXPECT_FALSE(defaults->limits.agent_cpu_percent.has_value());
  EXPECT_FALSE(defaults->legal_basis.has_value());

  // Only the given members change. Features keep just the listed names, automatic turns off while
  // the channel stays stable, and limits and legal basis take the given values.
  const auto given = parse_policy(json::parse(R"({"features": {"shield": false, "collective_learning": true},
      "updates": {"automatic": false}, "limits": {"agent_cpu_percent": 4, "upload_kib_per_day": 512},
      "legal_basis": {"basis": "contract", "dpia_ref": "D-1"}})"));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->features, (std::map<std::string, bool, std::less<>>{{"collective_learning", true}, {"shield", false}}));
  EXPECT_EQ(given->updates, (UpdateSettings{UpdateChannel::stable, false}));
  EXPECT_EQ(given->limits, (Limits{4, 512}));
  EXPECT_EQ(given->legal_basis, (LegalBasis{LegalBasisKind::contract, "D-1"}));
}

TEST(PolicyFields, SingleFieldRules) {
  EXPECT_EQ(parse_weekday("sat"), Weekday::sat);
  // A weekday is exactly three lower-case letters with nothing around them.
  for (const char* bad : {"", "Sat", "sat ", "saturday", "+sat"}) EXPECT_FALSE(parse_weekday(bad)) << bad;
  EXPECT_EQ(parse_clock_time("09:05"), (ClockTime{9, 5}));
  // A clock time is exactly two digits, a colon and two digits, with no sign, seconds or spaces.
  for (const char* bad : {"", "9:05", "09:5", "09-05", "+9:05", "09:05:00", "ab:cd", " 9:05"}) {
    EXPECT_FALSE(parse_clock_time(bad)) << bad;
  }
  EXPECT_EQ(parse_legal_basis("legal_obligation"), LegalBasisKind::legal_obligation);
  EXPECT_FALSE(parse_legal_basis("Contract"));
  // A DPIA reference is at most 64 characters and ASCII only.
  EXPECT_TRUE(valid_dpia_ref(std::string(64, 'a')));
  EXPECT_FALSE(valid_dpia_ref(std::string(65, 'a')));
  EXPECT_FALSE(valid_dpia_ref("caf\xc3\xa9"));
  // keys_within holds when every key of an object is in the allowed list, including for an empty
  // object; a non-object fails.
  EXPECT_TRUE(keys_within(json::object(), {"a"}));
  EXPECT_TRUE(keys_within(json{{"a", 1}}, {"a", "b"}));
  EXPECT_FALSE(keys_within(json{{"c", 1}}, {"a", "b"}));
  EXPECT_FALSE(keys_within(json::array(), {"a"}));
}

}  // namespace
}  // namespace kvx::policy
