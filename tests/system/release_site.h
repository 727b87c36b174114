#pragma once
// The agent in a container as the update steps see it: the releases its backend offers and
// downloads, its logs, its installer's jobs and dpkg's record, read inside with dpkg-query.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "container.h"
#include "support/fake_backend.h"

namespace kvx::test {

class ReleaseSite {
 public:
  ReleaseSite(const Container& container, FakeBackend& backend) : container_(container), backend_(backend) {}

  // What a shell command inside printed (standard output and error).
  std::string inside(const std::string& script) const;
  bool succeeds(const std::string& script) const;

  // The backend offers this package as the signed release of `version`.
  void offer(const std::filesystem::path& package, const std::string& version) const;
  // How often the agent has downloaded a release package.
  std::size_t downloads() const;

  // dpkg's record of the agent: "ii  0.5.5" (selection, status, error flag, two blanks, version).
  std::string package_state() const;
  // dpkg --audit: empty when no package is left unfinished.
  std::string audit() const;
  // dpkg --verify of the agent's files but its conffiles (which the administrator edited): empty
  // when the files on disk are the ones dpkg recorded.
  std::string verify() const;
  // A file of the agent's logs folder; update.log lines from the byte offset on.
  std::string log(const std::string& name) const;
  std::size_t log_size(const std::string& name) const;
  std::string log_from(const std::string& name, std::size_t offset) const;

  // Moves the agent's record of its last install attempt back by that much, as if that time had
  // passed since (the container's clock is the host's and cannot be moved).
  void age_attempts(std::chrono::seconds by) const;

  void restart() const;
  // Restarts the service and waits for the turn that follows: the model-pack request, which comes
  // after the release step whatever its outcome (a check deferred asks for no release).
  void restart_and_wait_for_a_check() const;
  // Whether the installer job of that version has run and gone.
  bool installer_done(const std::string& version) const;
  // How often systemd started the installer job of that version, this boot.
  std::size_t installer_runs(const std::string& version) const;
  // Whether the package's preinst (a test's slow one) runs now.
  bool preinst_running() const;

 private:
  const Container& container_;
  FakeBackend& backend_;
};

}  // namespace kvx::test
