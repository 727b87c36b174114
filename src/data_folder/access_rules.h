#pragma once
// The data folder's access rules, written as security-descriptor texts.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "platform/fs.h"

namespace kvx::data_folder {

inline constexpr std::string_view kRootFolderRule = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::string_view kRootFileRule = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
inline constexpr std::string_view kHardenedFolderRule = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

inline constexpr std::uint32_t kOwnerSecurityInformation = 0x1;
inline constexpr std::uint32_t kDaclSecurityInformation = 0x4;
inline constexpr std::uint32_t kProtectedDaclSecurityInformation = 0x80000000;
inline constexpr std::uint32_t kRootRuleFlags = 0x80000005;
inline constexpr std::uint32_t kHardenedRuleFlags = 0x80000004;

// Reads the descriptor texts the agent uses: an optional owner "O:BA", then a protected list
// "D:P" of allow entries with full or generic-all access for SYSTEM or Administrators. Anything
// else gives the error "security descriptor".
Result<platform::AccessRule> parse_sddl(std::string_view sddl, std::uint32_t flags);

// Sets the rule on the path itself: "security descriptor", or "set ACL on {path}: {os error}".
Status apply_sddl(const std::filesystem::path& path, std::string_view sddl, std::uint32_t flags);

}  // namespace kvx::data_folder
