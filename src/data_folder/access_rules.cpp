/*
 * Turns the narrow security-descriptor texts the agent writes into a platform access rule and
 * applies that rule to a path. parse_sddl consumes the text from left to right with take, which
 * strips a matched prefix. It fails unless every remaining byte belongs to an allow entry.
 */
#include "data_folder/access_rules.h"

namespace kvx::data_folder {
namespace {

bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// One "(A;flags;rights;;;trustee)" entry granting full access to SYSTEM or Administrators.
bool take_full_access_entry(std::string_view& text) {
  // The flags part is either "OICI" or empty, so "(A;OICI;FA;;;SY)" and "(A;;FA;;;SY)" both pass.
  if (!take(text, "(A;")) return false;
  if (!take(text, "OICI;")) {
    if (!take(text, ";")) return false;
  }
  if (!take(text, "FA;;;") && !take(text, "GA;;;")) return false;
  if (!take(text, "SY)") && !take(text, "BA)")) return false;
  return true;
}

}  // namespace

Result<platform::AccessRule> parse_sddl(std::string_view sddl, std::uint32_t flags) {
  platform::AccessRule rule;
  std::string_view text = sddl;
  // SYSTEM and Administrators are both root here.
  const bool names_owner = take(text, "O:BA") || take(text, "O:SY");
  if (!take(text, "D:P")) return fail("security descriptor");
  if (text.empty()) return fail("security descriptor");
  while (!text.empty()) {
    if (!take_full_access_entry(text)) return fail("security descriptor");
  }
  // The owner is set only when the text names one and the flags carry the owner bit 0x1.
  // kRootRuleFlags (0x80000005) has that bit; kHardenedRuleFlags (0x80000004) does not.
  rule.set_owner_root = names_owner && (flags & kOwnerSecurityInformation) != 0;
  return rule;
}

Status apply_sddl(const std::filesystem::path& path, std::string_view sddl, std::uint32_t flags) {
  auto rule = parse_sddl(sddl, flags);
  if (!rule) return fail(rule.error());
  if (auto applied = platform::apply_access_rule(path, *rule); !applied) {
    return fail("set ACL on " + path.string(), applied.error());
  }
  return {};
}

}  // namespace kvx::data_folder
