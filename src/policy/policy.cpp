/*
 * Checks a signed policy envelope against the root key and turns its body into a Policy record.
 * verify_policy_envelope runs the checks in order: size, envelope shape, Ed25519 signature over
 * the body's canonical bytes, organization, version, and finally parse_policy. parse_policy hands
 * each present top-level member to its own parser, and each parser fills one part of the same
 * Policy. Any unknown member name, wrong type or out-of-range value discards the whole policy. The
 * helper parsers are also exported for use on their own.
 */
#include "policy/policy.h"

#include <algorithm>
#include <array>

#include "json/reader.h"
#include "signed_envelope/signed_envelope.h"

namespace kvx::policy {
namespace {

// Envelope texts longer than 64 KiB are refused before any parsing.
constexpr std::size_t kMaxEnvelopeBytes = 65'536;
constexpr std::size_t kMaxMaintenanceWindows = 14;

// A strict unsigned integer (no fraction, exponent or sign) within the bounds.
std::optional<std::uint64_t> integer_within(const nlohmann::json& value, std::uint64_t lowest, std::uint64_t highest) {
  const auto number = json::unsigned_integer(value);
  if (!number || *number < lowest || *number > highest) return std::nullopt;
  return number;
}

// The pointer refers into the JSON value and is valid only while that value lives.
const std::string* string_of(const nlohmann::json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// A key missing from the JSON leaves that feature absent from the map; a present one must be
// boolean. One non-boolean fails the whole policy.
bool parse_features(const nlohmann::json& value, Policy& policy) {
  if (!keys_within(value, {"shield", "flow", "vault", "storage", "collective_learning"})) return false;
  for (auto member = value.begin(); member != value.end(); ++member) {
    if (!member->is_boolean()) return false;
    policy.features.emplace(member.key(), member->get<bool>());
  }
  return true;
}

// Each member is optional. An absent channel stays stable and an absent automatic stays true; a
// channel other than exactly "stable" or "beta", or a non-string one, is refused.
bool parse_updates(const nlohmann::json& value, Policy& policy) {
  if (!keys_within(value, {"channel", "automatic"})) return false;
  if (const auto channel = value.find("channel"); channel != value.end()) {
    const std::string* text = string_of(*channel);
    if (text && *text == "stable") {
      policy.updates.channel = UpdateChannel::stable;
    } else if (text && *text == "beta") {
      policy.updates.channel = UpdateChannel::beta;
    } else {
      return false;
    }
  }
  if (const auto automatic = value.find("automatic"); automatic != value.end()) {
    if (!automatic->is_boolean()) return false;
    policy.updates.automatic = automatic->get<bool>();
  }
  return true;
}

std::optional<MaintenanceWindow> parse_window(const nlohmann::json& value) {
  // The size of 3 together with keys_within means all three keys are present, so the const
  // operator[] lookups below only ever reach existing members.
  if (value.size() != 3 || !keys_within(value, {"day", "start", "minutes"})) return std::nullopt;
  const std::string* day_text = string_of(value["day"]);
  const std::string* start_text = string_of(value["start"]);
  if (!day_text || !start_text) return std::nullopt;
  const auto day = parse_weekday(*day_text);
  const auto start = parse_clock_time(*start_text);
  // The duration must be 15 to 720 minutes, so the uint16_t cast cannot truncate.
  const auto minutes = integer_within(value["minutes"], 15, 720);
  if (!day || !start || !minutes) return std::nullopt;
  return MaintenanceWindow{*day, *start, static_cast<std::uint16_t>(*minutes)};
}

bool parse_windows(const nlohmann::json& value, Policy& policy) {
  // A non-array or one with more than 14 entries is refused. One bad entry refuses all of them,
  // and the entries keep their order.
  if (!value.is_array() || value.size() > kMaxMaintenanceWindows) return false;
  for (const auto& item : value) {
    auto window = parse_window(item);
    if (!window) return false;
    policy.maintenance_windows.push_back(*window);
  }
  return true;
}

bool parse_limits(const nlohmann::json& value, Policy& policy) {
  if (!keys_within(value, {"agent_cpu_percent", "upload_kib_per_day"})) return false;
  if (const auto cpu = value.find("agent_cpu_percent"); cpu != value.end()) {
    // Range checks come before the narrowing casts: cpu 1..10 fits uint8_t, upload 16..4096 fits
    // uint16_t.
    const auto percent = integer_within(*cpu, 1, 10);
    if (!percent) return false;
    policy.limits.agent_cpu_percent = static_cast<std::uint8_t>(*percent);
  }
  if (const auto upload = value.find("upload_kib_per_day"); upload != value.end()) {
    const auto kib = integer_within(*upload, 16, 4096);
    if (!kib) return false;
    policy.limits.upload_kib_per_day = static_cast<std::uint16_t>(*kib);
  }
  return true;
}

bool parse_legal_basis_member(const nlohmann::json& value, Policy& policy) {
  // Both members are required here, unlike the top level. The reference is checked with
  // valid_dpia_ref before the basis name is parsed.
  if (value.size() != 2 || !keys_within(value, {"basis", "dpia_ref"})) return false;
  const std::string* basis_text = string_of(value["basis"]);
  const std::string* dpia_ref = string_of(value["dpia_ref"]);
  if (!basis_text || !dpia_ref || !valid_dpia_ref(*dpia_ref)) return false;
  const auto basis = parse_legal_basis(*basis_text);
  if (!basis) return false;
  policy.legal_basis = LegalBasis{*basis, *dpia_ref};
  return true;
}

bool ascii_only(std::string_view bytes) {
  // Any byte of 0x80 or above is refused.
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view policy_refusal_text(PolicyRefusal refusal) {
  switch (refusal) {
    case PolicyRefusal::Invalid: return "Invalid";
    case PolicyRefusal::WrongOrganization: return "WrongOrganization";
    case PolicyRefusal::NotNewer: return "NotNewer";
  }
  // Reached only for a value outside the three enumerators, which is reported as Invalid.
  return "Invalid";
}

std::expected<VerifiedPolicy, PolicyRefusal> verify_policy_envelope(std::string_view envelope_text,
                                                                    const crypto::Ed25519PublicKey& root_key,
                                                                    std::string_view device_organization,
                                                                    std::optional<std::uint64_t> minimum_version) {
  const auto invalid = std::unexpected(PolicyRefusal::Invalid);
  if (envelope_text.size() > kMaxEnvelopeBytes) return invalid;

  // Whatever the parser returns must be an object holding only "signature" and "body", with the
  // body itself an object; anything else is Invalid.
  const nlohmann::json envelope = json::parse_untrusted_text(envelope_text);
  if (!keys_within(envelope, {"signature", "body"}) || !envelope.contains("body") || !envelope["body"].is_object()) {
    return invalid;
  }
  const nlohmann::json& body = envelope["body"];
  // The signature covers the bytes canonical_json_bytes makes of the parsed body, not the received
  // text. Those bytes must be ASCII before verification.
  const std::string canonical = signed_envelope::canonical_json_bytes(body);
  if (!ascii_only(canonical)) return invalid;

  const auto signature_member = envelope.find("signature");
  if (signature_member == envelope.end() || !signature_member->is_string()) return invalid;
  const auto signature_bytes = signed_envelope::decode_base64_strict(signature_member->get_ref<const std::string&>());
  if (!signature_bytes) return invalid;
  const auto signature = signed_envelope::signature_from_bytes(*signature_bytes);
  // A malformed signature and one that fails verification are both Invalid. No body member has
  // been read yet, so a forged envelope never reaches the organization check.
  if (!signature || !crypto::ed25519_verify(root_key, canonical, *signature)) return invalid;

  // Unknown body members are refused here; missing ones are caught one by one below.
  if (!keys_within(body, {"organization_id", "policy_id", "version", "policy"})) return invalid;

  const auto organization = body.find("organization_id");
  // Any missing, non-string or different organization is WrongOrganization. It is checked before
  // version and policy, so those never decide the refusal for another organization.
  if (organization == body.end() || !organization->is_string() ||
      organization->get_ref<const std::string&>() != device_organization) {
    return std::unexpected(PolicyRefusal::WrongOrganization);
  }

  const auto policy_id = body.find("policy_id");
  if (policy_id == body.end() || !policy_id->is_string()) return invalid;

  const auto version_member = body.find("version");
  if (version_member == body.end()) return invalid;
  // Version 0 is refused.
  const auto version = integer_within(*version_member, 1, UINT64_MAX);
  if (!version) return invalid;

  // The version must exceed the floor: with minimum 7, version 7 is NotNewer and 8 goes on.
  // Without a minimum any version passes.
  if (minimum_version && *version <= *minimum_version) return std::unexpected(PolicyRefusal::NotNewer);

  const auto policy_member = body.find("policy");
  if (policy_member == body.end()) return invalid;
  // The policy is parsed last, so a stale or foreign envelope is refused before its contents are
  // judged.
  auto policy = parse_policy(*policy_member);
  if (!policy) return invalid;

  return VerifiedPolicy{policy_id->get<std::string>(), *version, std::move(*policy)};
}

std::optional<Policy> parse_policy(const nlohmann::json& value) {
  if (!keys_within(value, {"features", "max_action_level", "updates", "maintenance_windows", "limits",
                           "experimental", "legal_basis"})) {
    return std::nullopt;
  }
  Policy policy;
  // A null member counts as absent here, so its default stays. The member parsers get no such
  // allowance.
  const auto given = [&value](const char* key) -> const nlohmann::json* {
    const auto member = value.find(key);
    return member == value.end() || member->is_null() ? nullptr : &*member;
  };
  // Members are parsed into the one Policy in turn. The first failure returns nothing, dropping
  // whatever earlier members filled in.
  if (const auto* features = given("features"); features && !parse_features(*features, policy)) return std::nullopt;
  if (const auto* level = given("max_action_level")) {
    // 0, 1 or 2 only.
    const auto number = integer_within(*level, 0, 2);
    if (!number) return std::nullopt;
    policy.max_action_level = static_cast<std::uint8_t>(*number);
  }
  if (const auto* updates = given("updates"); updates && !parse_updates(*updates, policy)) return std::nullopt;
  if (const auto* windows = given("maintenance_windows"); windows && !parse_windows(*windows, policy)) {
    return std::nullopt;
  }
  if (const auto* limits = given("limits"); limits && !parse_limits(*limits, policy)) return std::nullopt;
  if (const auto* experimental = given("experimental")) {
    if (!experimental->is_boolean()) return std::nullopt;
    policy.experimental = experimental->get<bool>();
  }
  if (const auto* basis = given("legal_basis"); basis && !parse_legal_basis_member(*basis, policy)) {
    return std::nullopt;
  }
  return policy;
}

// A linear search of the allowed names for each member. An empty object passes; anything but an
// object fails.
bool keys_within(const nlohmann::json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return false;
  for (auto member = value.begin(); member != value.end(); ++member) {
    if (std::find(names.begin(), names.end(), member.key()) == names.end()) return false;
  }
  return true;
}

std::optional<Weekday> parse_weekday(std::string_view text) {
  static constexpr std::array<std::string_view, 7> names = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  const auto it = std::find(names.begin(), names.end(), text);
  if (it == names.end()) return std::nullopt;
  // The array order matches the Weekday enumerators, so "wed" at index 2 becomes Weekday::wed.
  return static_cast<Weekday>(it - names.begin());
}

std::optional<ClockTime> parse_clock_time(std::string_view text) {
  // Needs exactly five characters with two digits, a colon and two digits: "9:30" fails on length,
  // and "09:30" gives hour 9, minute 30.
  if (text.size() != 5 || !digit(text[0]) || !digit(text[1]) || text[2] != ':' || !digit(text[3]) ||
      !digit(text[4])) {
    return std::nullopt;
  }
  const int hour = (text[0] - '0') * 10 + (text[1] - '0');
  const int minute = (text[3] - '0') * 10 + (text[4] - '0');
  // Patterns like "24:00" or "12:60" pass the shape check but fail here.
  if (hour > 23 || minute > 59) return std::nullopt;
  return ClockTime{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute)};
}

std::optional<LegalBasisKind> parse_legal_basis(std::string_view text) {
  if (text == "legitimate_interest") return LegalBasisKind::legitimate_interest;
  if (text == "contract") return LegalBasisKind::contract;
  if (text == "legal_obligation") return LegalBasisKind::legal_obligation;
  return std::nullopt;
}

bool valid_dpia_ref(std::string_view text) {
  // For example "DPIA-2/v1.0_a" passes, while an empty text, a space or a 65th character fails.
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '-' || c == '.' || c == '/' ||
           c == '_';
  });
}

}  // namespace kvx::policy
