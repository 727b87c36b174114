#pragma once
// The organization's signed policy: the envelope check against the policy root key and the policy
// record with its ranges and defaults. Nothing is stored or applied here.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/ed25519.h"

namespace kvx::policy {

enum class Weekday : std::uint8_t { mon, tue, wed, thu, fri, sat, sun };

struct ClockTime {
  std::uint8_t hour = 0;    // 0..23
  std::uint8_t minute = 0;  // 0..59
  bool operator==(const ClockTime&) const = default;
};

struct MaintenanceWindow {
  Weekday day = Weekday::mon;
  ClockTime start;
  std::uint16_t minutes = 0;  // 15..720
  bool operator==(const MaintenanceWindow&) const = default;
};

enum class UpdateChannel : std::uint8_t { stable, beta };

struct UpdateSettings {
  UpdateChannel channel = UpdateChannel::stable;
  bool automatic = true;
  bool operator==(const UpdateSettings&) const = default;
};

struct Limits {
  std::optional<std::uint8_t> agent_cpu_percent;    // 1..10
  std::optional<std::uint16_t> upload_kib_per_day;  // 16..4096
  bool operator==(const Limits&) const = default;
};

enum class LegalBasisKind : std::uint8_t { legitimate_interest, contract, legal_obligation };

struct LegalBasis {
  LegalBasisKind basis = LegalBasisKind::legitimate_interest;
  std::string dpia_ref;
  bool operator==(const LegalBasis&) const = default;
};

// Every member has its default when the policy leaves it out.
struct Policy {
  // Switches the policy sets, by name ("shield", "flow", "vault", "storage", "collective_learning").
  std::map<std::string, bool, std::less<>> features;
  std::uint8_t max_action_level = 0;  // 0 explain only, 1 automatic actions, 2 actions with approval
  UpdateSettings updates;
  std::vector<MaintenanceWindow> maintenance_windows;  // at most 14
  Limits limits;
  bool experimental = false;
  std::optional<LegalBasis> legal_basis;
  bool operator==(const Policy&) const = default;
};

struct VerifiedPolicy {
  std::string policy_id;
  std::uint64_t version = 0;
  Policy policy;
  bool operator==(const VerifiedPolicy&) const = default;
};

// Why an envelope is refused; the codes are those reported to the server.
enum class PolicyRefusal : std::uint8_t { Invalid = 0, WrongOrganization = 1, NotNewer = 2 };

// "Invalid", "WrongOrganization" or "NotNewer".
std::string_view policy_refusal_text(PolicyRefusal refusal);

// The checks run in a fixed order so that a forged envelope is Invalid whatever it names, and a
// signed one for another organization is WrongOrganization whatever its policy holds. NotNewer
// needs a minimum version.
std::expected<VerifiedPolicy, PolicyRefusal> verify_policy_envelope(std::string_view envelope_text,
                                                                    const crypto::Ed25519PublicKey& root_key,
                                                                    std::string_view device_organization,
                                                                    std::optional<std::uint64_t> minimum_version);

// The policy object with every range checked; nothing when any rule is broken. A null member
// counts as absent at the top level only.
std::optional<Policy> parse_policy(const nlohmann::json& value);

// True when the value is an object whose every member name is one of the names.
bool keys_within(const nlohmann::json& value, std::initializer_list<std::string_view> names);

// Exactly "mon" .. "sun".
std::optional<Weekday> parse_weekday(std::string_view text);
// Exactly "HH:MM", hour 00..23, minute 00..59.
std::optional<ClockTime> parse_clock_time(std::string_view text);
// Exactly "legitimate_interest", "contract" or "legal_obligation".
std::optional<LegalBasisKind> parse_legal_basis(std::string_view text);
// 1 to 64 characters of A-Z, a-z, 0-9, "-", ".", "/", "_".
bool valid_dpia_ref(std::string_view text);

}  // namespace kvx::policy
