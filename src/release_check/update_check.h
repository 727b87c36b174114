#pragma once
// The six-hourly release check: first settles what an earlier installation left, then asks the
// backend for a signed release, refuses anything forged, expired, not newer than the installed
// agent (as the package manager records and orders it) or the rollback floor, or meant for another
// product, and hands an accepted release to the installation. The floor's own version is handed
// over again while the installed agent is older than it, or of its version but unfinished: that
// release was accepted but never installed. Each outcome but "nothing offered" is one line in
// update.log. The caller decides when the check is due.
#include <filesystem>
#include <string_view>

#include "build_settings/build_settings.h"
#include "server_link/signed_request.h"
#include "update_staging/settle.h"
#include "update_staging/update_staging.h"

namespace kvx::release_check {

inline constexpr std::string_view kReleasePath = "/v1/devices/release";

// The built-in trust; tests give other values. The agent's own version counts as the installed one
// when the package manager has no record of the package.
struct ReleaseTrust {
  std::string_view root_key_hex = build_settings::release_root_key_hex();
  std::string_view installed_version = build_settings::agent_version();
};

// The state the earlier installation was found in (settled where nothing was looked at), so that
// the service knows whether to look again at its delivery turns.
update_staging::Settlement::State update_check(const std::filesystem::path& data_root, server_link::ServerLink& link,
                                               update_staging::Installer& installer, const ReleaseTrust& trust = {});

}  // namespace kvx::release_check
