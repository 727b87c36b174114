#pragma once
// What the package manager was left with by an installation that ended while the agent did not
// look: at start and before each release check, once no installer job of the agent's runs and no
// other program uses the package manager, an interrupted package manager, or a package of the
// agent's left unpacked, is repaired (the package manager's own repair, as a job like the
// installer, waited for), a package of the agent's left half replaced is installed again from the staged package
// (once: a run again that fails too is reported and left to the release check's paced retry),
// and the outcome of the last installer run is read from the package manager and logged, a
// failure at error priority.
#include <chrono>
#include <filesystem>
#include <string>

#include "update_staging/update_staging.h"

namespace kvx::update_staging {

// How long the agent waits for a repair, and how often it looks whether the repair has ended.
inline constexpr std::chrono::seconds kRepairWait{300};
inline constexpr std::chrono::seconds kRepairPoll{1};
// The repair's job name.
inline constexpr std::string_view kRepairJob = "kestovane-update-repair";

// Whether a release may be handed over now. Deferred: an installer job of the agent's runs,
// another program uses the package manager, or the repair outlasted its wait; the service asks
// again at each delivery turn. Unusable: the state could not be read or the repair left the
// package manager interrupted, as update.log says; the next release check asks again.
struct Settlement {
  enum class State { settled, deferred, unusable };
  State state = State::settled;
  std::string deferred_because;  // a deferral's reason

  bool operator==(const Settlement&) const = default;
};

Settlement settle_installations(const std::filesystem::path& updates, const std::filesystem::path& logs,
                                Installer& installer);

}  // namespace kvx::update_staging
