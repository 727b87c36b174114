#pragma once
// Steps of the system test that put the self-update through the faults of managed machines, each
// ending with dpkg and apt usable, or the failure said at error priority and paced: a package whose
// Version is not its record's, a failing postinst, a staged file another release would replace
// during a slow install, an installer killed in its unpack with a power-off at once, and a
// shutdown during an install. Each release is repacked from one built package.
#include <filesystem>
#include <string>

#include "container.h"
#include "release_site.h"

namespace kvx::test {

class UpdateFaults {
 public:
  // `installed` is the version installed now; `package` the built package the releases are made of.
  UpdateFaults(Container& container, FakeBackend& backend, std::filesystem::path package, std::filesystem::path shared,
               std::string installed)
      : container_(container),
        site_(container, backend),
        package_(std::move(package)),
        shared_(std::move(shared)),
        installed_(std::move(installed)) {}

  void another_version_than_its_record_is_refused();
  void a_failing_postinst_is_reported_and_paced();
  void a_slow_install_keeps_its_staged_file();
  void an_install_killed_in_its_unpack_is_repaired_after_the_boot();
  void a_shutdown_waits_for_the_install();

 private:
  // A release of that version: the package repacked, `change` run on its tree first.
  std::filesystem::path release(const std::string& version, const std::string& change = "true") const;
  // Offers the release and restarts the service, whose first turn hands it to the installer.
  void hand_over(const std::filesystem::path& package, const std::string& version) const;
  // The version installed and configured, with dpkg's audit empty and apt usable.
  void expect_usable_at(const std::string& version) const;

  Container& container_;
  ReleaseSite site_;
  std::filesystem::path package_, shared_;
  std::string installed_;
};

}  // namespace kvx::test
