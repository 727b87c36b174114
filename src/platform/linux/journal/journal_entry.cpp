/*
 * Turns one journald entry into a crash or hang report. It accepts either a kernel-transport
 * message at facility 0, parsed by read_kernel_report, or a systemd-coredump entry matched by
 * message id, transport, command and unit name. For a coredump, the program is the last path
 * component of the executable, falling back to the dumped command; an entry with neither yields no
 * report.
 */
#include "platform/linux/journal/journal_entry.h"

#include "common/text.h"
#include "platform/linux/event_records.h"

namespace kvx::platform::os {
namespace {

bool from_systemd_coredump(const JournalEntryFields& f) {
  return f.transport == "journal" && f.comm == kCoredumpComm && f.unit.starts_with("systemd-coredump@") &&
         f.unit.ends_with(".service");
}

}  // namespace

std::optional<JournalReport> read_journal_entry(const JournalEntryFields& f) {
  if (f.transport == "kernel") {
    if (f.facility != "0") return std::nullopt;  // written to the kernel log by a program
    const auto report = read_kernel_report(f.message);  // journald already decoded the escapes
    if (!report) return std::nullopt;
    const auto name = application_name(report->program);
    return JournalReport{name, name, report->pid, report->hang, false};
  }
  if (f.message_id != kCoredumpMessageId || !from_systemd_coredump(f)) return std::nullopt;
  const std::string_view exe = f.coredump_exe;
  const auto slash = exe.rfind('/');
  std::string_view program = slash == std::string_view::npos ? exe : exe.substr(slash + 1);
  if (program.empty()) program = f.coredump_comm;
  if (program.empty()) return std::nullopt;
  return JournalReport{application_name(program), application_name(f.coredump_comm), parse_unsigned(f.coredump_pid),
                       false, true};
}

}  // namespace kvx::platform::os
