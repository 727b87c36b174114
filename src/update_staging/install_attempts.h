#pragma once
// The installer runs of the latest release handed over, kept in the updates folder so that they
// outlast the restarts an installation causes (a failed unpack restarts the agent's service): a
// failing release is run again at a growing interval, never at every start, and a newer release
// starts afresh.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/result.h"
#include "versions/version.h"

namespace kvx::update_staging {

struct InstallAttempts {
  versions::Version version;
  std::uint32_t count = 0;
  std::int64_t last = 0;         // when the latest run was started, seconds since 1970 UTC
  bool outcome_pending = false;  // the latest run's outcome is not in update.log yet
  // The latest run installs again what an interrupted run left half replaced; it is not run a
  // second time at once.
  bool again = false;

  // The earliest time of the next run: 6 h after the first, 12 h after the second, then a day.
  std::int64_t next_at() const;
  // Whether the next run may start at now: its interval has passed, or the clock was set back to
  // before the latest run, which would otherwise hold the release back for as long.
  bool due(std::int64_t now) const { return now >= next_at() || now < last; }
};

std::filesystem::path install_attempts_path(const std::filesystem::path& updates);

// Nothing when there is no record, or one that is not of this form (the next run writes it anew);
// a read failure is the error.
Result<std::optional<InstallAttempts>> read_install_attempts(const std::filesystem::path& updates);

// "<version> <count> <last> pending|again|logged" (again: pending, of a run again), flushed
// before it replaces the old record.
Status write_install_attempts(const std::filesystem::path& updates, const InstallAttempts& attempts);

}  // namespace kvx::update_staging
