#pragma once
// Crash and hang events from the kernel log: "comm[pid]: segfault at ...", "traps: comm[pid] ...",
// "Out of memory: Killed process N (comm)" are crashes, the hung-task report
// "INFO: task comm:pid blocked for more than N seconds" is a hang. Record ids are the kernel's
// record sequence numbers.
#include <filesystem>
#include <memory>

#include "platform/event_log.h"

namespace kvx::platform::os {

// Reads the device, or a file of records in its format ("prio,seq,usec,flags;text" lines).
std::unique_ptr<EventLog> make_kmsg_event_log(const std::filesystem::path& path = "/dev/kmsg");
// A log that never has an event, for a computer without any source.
std::unique_ptr<EventLog> make_empty_event_log();

}  // namespace kvx::platform::os
