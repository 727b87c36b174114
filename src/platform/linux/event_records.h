#pragma once
// What the Linux event sources share: the crash and hang records they found, their rendering as
// event XML, a query over them, and the reading of the kernel's log records and of its crash and
// hang lines.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_log.h"

namespace kvx::platform::os {

struct EventRecord {
  std::uint64_t record_id = 0;
  bool hang = false;         // else a crash
  std::string application;  // from application_name
};

// Longest application name a source hands out, in bytes.
inline constexpr std::size_t kMostApplicationBytes = 255;

// The name as a source hands it out: valid UTF-8 (U+FFFD for each invalid byte), cut at a
// character boundary to at most kMostApplicationBytes.
std::string application_name(std::string_view bytes);

// <Event> with EventID 1000 (crash) or 1002 (hang), the EventRecordID and the application as the
// first Data element, its text escaped for XML.
void render_event_xml(const EventRecord& record, std::string& xml);

// EventQuery::render_xml of one record, rendered into `xml` first.
EvtStatus render_record(const EventRecord& record, std::string& xml, std::span<char> buffer, std::uint32_t& used);

// Hands out the records in the order given.
std::unique_ptr<EventQuery> make_record_query(std::vector<EventRecord> records);

// One record of the kernel log device: "prio,seq,usec,flags[,...];text". The text keeps the
// kernel's escapes (see decode_kernel_escapes).
struct KmsgRecord {
  std::uint64_t priority = 0;  // facility << 3 | level
  std::uint64_t sequence = 0;
  std::string_view text;
};
std::optional<KmsgRecord> parse_kmsg_record(std::string_view line);

// The text with each "\xNN" the kernel wrote for an unprintable byte or a backslash turned back into
// that byte.
std::string decode_kernel_escapes(std::string_view text);

// A crash or hang the kernel reported about a process.
struct KernelReport {
  std::string_view program;  // the task's comm, never empty
  std::uint64_t pid = 0;
  bool hang = false;
};

// Crashes: "comm[pid]: segfault at ...", "traps: comm[pid] ..." and "Out of memory: Killed process
// N (comm) ..."; hangs: "INFO: task comm:pid blocked for more than N seconds.", except those of
// kernel threads, which are no application's. The text is already decoded.
std::optional<KernelReport> read_kernel_report(std::string_view text);

// Names the kernel gives its own threads: kworker/..., ksoftirqd/..., migration/..., rcu_...,
// jbd2/..., irq/..., kthreadd and the per-processor "name/N".
bool is_kernel_thread_name(std::string_view name);

}  // namespace kvx::platform::os
