#pragma once
// Steps of the system test that look at the package as an administrator lives with it: a reinstall
// over their own choice for the service, recorded by deb-systemd-helper or not, the rotation of its
// logs, the modes of its files, and what a purge leaves behind.
#include <set>
#include <string>
#include <vector>

#include "container.h"

namespace kvx::test {

// The paths of the container's root file system (outside /proc, /sys, /dev, /run, /tmp and the
// test's own /srv/shared) and the installed packages.
struct RootRecord {
  std::set<std::string> paths;
  std::set<std::string> packages;
};
RootRecord record_root(const Container& container);

// The paths that are new since `before`, less what belongs to others: the files of the packages
// apt brought in meanwhile and what their maintainer scripts made for the units and init scripts
// they ship, apt's and dpkg's records, the journal's files, logrotate's record of its runs and
// udev's hardware database.
std::vector<std::string> left_behind(const Container& container, const RootRecord& before);

// With the service masked, and then with it disabled and stopped, a reinstall of the package
// succeeds, leaves the package configured and the administrator's choice as it was; the service is
// enabled and running again afterwards.
void reinstall_keeps_the_administrators_choice(const Container& container, const std::string& package);

// Packages that enabled the unit with systemctl alone left deb-systemd-helper no record of it. With
// that record gone, and the service disabled and stopped, then masked over its enabling link, then
// enabled and running, a reinstall leaves each as it was, the last one running.
void reinstall_keeps_an_unrecorded_choice(const Container& container, const std::string& package);

// A forced rotation of the shipped logrotate file under the running service: every line written
// before it is in the rotated copies, and the service's next lines go to a new observe.jsonl.
void forced_rotation_keeps_every_line(const Container& container);

// The shipped rotation policy: weekly as logrotate reads it, and as it acts, forced rotations each
// after a new line keep exactly the four newest copies, compressed.
void rotation_keeps_four_weekly_copies(const Container& container);

// What the agent made in its data folder is root's alone, files 0600 and folders 0700, and the
// service runs with the umask that makes them so.
void data_folder_is_private(const Container& container, const std::string& service_pid);

}  // namespace kvx::test
