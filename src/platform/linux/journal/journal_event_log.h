#pragma once
// Crash and hang events from the systemd journal: systemd-coredump's entries and the kernel's own
// crash and hang lines of one boot, a crash that both report counting once. Record ids are the
// journal's sequence numbers.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/event_log.h"

namespace kvx::platform::os {

// The journal files of `directory`, or the local system journal when it is empty; the entries of
// the boot `boot_id` (32 lower-case hexadecimal digits), or of the current boot when it is empty.
std::unique_ptr<EventLog> make_journal_event_log(const std::filesystem::path& directory = {},
                                                 const std::string& boot_id = {});

// The computer's event source: the journal when journald runs, otherwise /dev/kmsg when it can be
// read, otherwise an empty log.
std::unique_ptr<EventLog> make_event_log();

}  // namespace kvx::platform::os
