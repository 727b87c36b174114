#pragma once
// What the Linux event sources share: the crash and hang records they found, their rendering as
// event XML, a query over them, and the reading of the kernel's crash and hang lines.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_log.h"

namespace kvx::platform::os {

struct EventRecord {
  std::uint64_t record_id = 0;
  bool hang = false;         // else a crash
  std::string application;  // valid UTF-8
};

// <Event> with EventID 1000 (crash) or 1002 (hang), the EventRecordID and the application as the
// first Data element, its text escaped for XML.
void render_event_xml(const EventRecord& record, std::string& xml);

// Hands out the records in the order given.
std::unique_ptr<EventQuery> make_record_query(std::vector<EventRecord> records);

// The program of a kernel crash line: "comm[pid]: segfault at ...", "traps: comm[pid] ..." or
// "Out of memory: Killed process N (comm) ...".
std::optional<std::string_view> kernel_crash_program(std::string_view text);
// The program of a hung-task report: "INFO: task comm:pid blocked for more than N seconds.".
std::optional<std::string_view> hung_task_program(std::string_view text);

}  // namespace kvx::platform::os
