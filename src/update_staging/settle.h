#pragma once
// What the package manager was left with by an installation that ended while the agent did not
// look: at start and before each release check, once no installer job of the agent's runs, an
// interrupted package manager is repaired (its own repair, as a job like the installer, waited
// for), a package of the agent's left half replaced is installed again from the staged package
// (once: a run again that fails too is reported and left to the release check's paced retry),
// and the outcome of the last installer run is read from the package manager and logged, a
// failure at error priority.
#include <chrono>
#include <filesystem>

#include "update_staging/update_staging.h"

namespace kvx::update_staging {

// How long the agent waits for a repair, and how often it looks whether the repair has ended.
inline constexpr std::chrono::seconds kRepairWait{300};
inline constexpr std::chrono::seconds kRepairPoll{1};
// The repair's job name.
inline constexpr std::string_view kRepairJob = "kestovane-update-repair";

// True while it is left for later: an installer job of the agent's runs, or the repair outlasted
// its wait. The service asks again at each delivery turn until it is false.
bool settle_installations(const std::filesystem::path& updates, const std::filesystem::path& logs,
                          Installer& installer);

}  // namespace kvx::update_staging
