#include "update_staging/settle.h"

#include <optional>
#include <string>
#include <utility>

#include "update_staging/install_attempts.h"
#include "update_staging/install_log.h"
#include "update_staging/rollback_floor.h"
#include "update_staging/update_log.h"

namespace kvx::update_staging {
namespace {

class Settling {
 public:
  Settling(const std::filesystem::path& updates, const std::filesystem::path& logs, Installer& installer)
      : updates_(updates), logs_(logs), installer_(installer) {}

  void log(std::string_view text) const { append_update_log(logs_, installer_.clock, text); }
  void log_failure(std::string_view text) const { append_update_failure(logs_, installer_.clock, text); }

  // The outcomes of a repair, as the settlement takes them.
  static Settlement deferred(std::string because) {
    return {.state = Settlement::State::deferred, .deferred_because = std::move(because)};
  }
  static Settlement unusable() { return {.state = Settlement::State::unusable, .deferred_because = {}}; }

  // Runs the package manager's repair and waits for its end, within kRepairWait. Settled once the
  // package manager is left usable.
  Settlement repair(bool outcome_follows) const {
    log("repairing an interrupted package installation");
    begin_install_log_run(logs_, installer_.clock, "repair");
    auto job = installer_.packages.repair_job();
    job.name = std::string(kRepairJob);
    job.log = install_log_path(logs_);
    if (auto started = installer_.launcher.start_job(job); !started) {
      log_failure("repair not started: " + started.error());
      return unusable();
    }
    const auto deadline = installer_.clock.monotonic() + kRepairWait;
    for (;;) {
      auto running = installer_.launcher.job_running(kRepairJob);
      if (!running) {
        log_failure("repair: installer check: " + running.error());
        return unusable();
      }
      if (!*running) break;
      if (installer_.stopping && installer_.stopping->load()) return deferred("the repair is still running");
      if (installer_.clock.monotonic() >= deadline) {
        log("repair still running after " + std::to_string(kRepairWait.count()) + " s");
        return deferred("the repair is still running");
      }
      installer_.sleeper.sleep(kRepairPoll);
    }
    auto state = installer_.packages.manager_state();
    auto record = installer_.packages.record(kPackageName);
    if (!state || !record) {
      log_failure("repair: package state: " + (!state ? state.error() : record.error()));
      return unusable();
    }
    // Another program took the package manager first: the repair could not run, and is tried
    // again once it is free.
    if (*state == platform::PackageManagerState::busy) return deferred("the package manager is in use");
    const auto failed = [&](const std::string& left) {
      const auto ending = run_ending_text(last_run_ending(logs_));
      return "repair failed: " + left + (ending ? "; " + *ending : "");
    };
    if (*state == platform::PackageManagerState::interrupted) {
      log_failure(failed("the package manager is still interrupted"));
      return unusable();
    }
    // The package manager is usable again; the agent's package may still be unfinished (its
    // configuration failed), which the paced retry of its release takes. The outcome line that
    // follows, if any, carries it to error priority.
    if (*record && (*record)->present() && !(*record)->complete() && !(*record)->needs_reinstall()) {
      const auto text = failed(std::string(kPackageName) + " is " + (*record)->state_text());
      if (outcome_follows) {
        log(text);
      } else {
        log_failure(text);
      }
      return {};
    }
    log("repair done");
    return {};
  }

  // The agent's package left half replaced: the release handed over last is installed again from
  // its staged package, checked again as at its staging. True once its installer runs.
  bool reinstall(const std::optional<InstallAttempts>& attempts) const {
    auto floor = read_rollback_floor(updates_);
    const auto staged = installer_package_path(updates_);
    std::error_code error;
    if (!floor || !*floor || !std::filesystem::exists(staged, error)) {
      log_failure("package " + std::string(kPackageName) + " needs to be installed again, and no staged package is left");
    } else if (auto checked = check_staged_package(staged, **floor, installer_); !checked) {
      log_failure("update " + (*floor)->text() + " not installed again: " + checked.error());
    } else {
      log("installing " + (*floor)->text() + " again: its installation was interrupted");
      if (auto installed = install_update(updates_, logs_, **floor, staged, installer_, InstallRun::again); !installed) {
        log_failure("update " + (*floor)->text() + " not installed: " + installed.error());
        return false;
      }
      return true;
    }
    if (attempts && attempts->outcome_pending) mark_logged(*attempts);
    return false;
  }

  void log_outcome(const InstallAttempts& attempts, const std::optional<platform::PackageRecord>& record) const {
    const auto version = attempts.version.text();
    if (record && record->complete() && installer_.packages.compare_versions(record->version, version) == 0) {
      log("update " + version + " installed");
    } else {
      std::string text = "update " + version + " not installed: ";
      text += record ? std::string(kPackageName) + " is " + record->state_text()
                     : std::string(kPackageName) + " is not installed";
      if (const auto ending = run_ending_text(last_run_ending(logs_))) text += "; " + *ending;
      log_failure(text);
    }
    mark_logged(attempts);
  }

  void mark_logged(InstallAttempts attempts) const {
    attempts.outcome_pending = false;
    if (auto written = write_install_attempts(updates_, attempts); !written) {
      log("install attempts: " + written.error());
    }
  }

 private:
  const std::filesystem::path& updates_;
  const std::filesystem::path& logs_;
  Installer& installer_;
};

}  // namespace

Settlement settle_installations(const std::filesystem::path& updates, const std::filesystem::path& logs,
                                Installer& installer) {
  const Settling settling(updates, logs, installer);
  const auto unreadable = [&](const std::string& error) {
    settling.log("installation state unreadable: " + error);
    return Settling::unusable();
  };
  auto state = installer.packages.manager_state();
  auto record = installer.packages.record(kPackageName);
  auto attempts = read_install_attempts(updates);
  if (!state || !record || !attempts) {
    return unreadable(!state ? state.error() : !record ? record.error() : attempts.error());
  }
  const bool interrupted = *state == platform::PackageManagerState::interrupted;
  const bool reinstall = *record && (*record)->needs_reinstall();
  const bool outcome = *attempts && (*attempts)->outcome_pending;
  // What the agent's own last run left unconfigured; left by another program's run, it is that
  // program's to finish, or the paced retry's.
  const bool configure = outcome && *record && (*record)->needs_configuring();
  // Another program's run of the package manager alone is left to it: the installer waits for
  // the package manager's lock. (A package to configure always comes with a pending outcome.)
  if (!interrupted && !reinstall && !outcome) return {};

  // A running installer (or repair) owns the package manager; its end is looked at later, as is
  // what another program is changing.
  auto running = installer.launcher.job_running(kJobPrefix);
  if (!running) return unreadable("installer check: " + running.error());
  if (*running) return Settling::deferred("an installation is still running");
  if (*state == platform::PackageManagerState::busy) return Settling::deferred("the package manager is in use");

  if (interrupted || configure) {
    if (auto repaired = settling.repair(outcome); repaired.state != Settlement::State::settled) return repaired;
    record = installer.packages.record(kPackageName);
    if (!record) return unreadable(record.error());
  }
  if (*record && (*record)->needs_reinstall()) {
    // Installed again once, at once; should that run fail too, it is said and the release check's
    // paced retry takes over.
    if (outcome && (*attempts)->again) {
      settling.log_outcome(**attempts, *record);
    } else if ((!*attempts || outcome) && settling.reinstall(*attempts)) {
      return Settling::deferred("an installation is still running");
    }
    return {};
  }
  if (outcome) settling.log_outcome(**attempts, *record);
  return {};
}

}  // namespace kvx::update_staging
