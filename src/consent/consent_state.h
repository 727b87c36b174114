#pragma once
// The consent status of one scope as local clients are shown it.
#include <optional>
#include <string>

namespace kvx::consent {

struct ConsentState {
  std::string state;  // "disabled", "pending", "reconfirm" or "enabled"
  std::optional<std::string> policy_version;  // absent without a record
  std::optional<std::string> decided_at;      // absent without a record
  std::string updated_at;                     // time text of the moment it was computed
  bool enrolled = false;

  bool operator==(const ConsentState&) const = default;
};

}  // namespace kvx::consent
