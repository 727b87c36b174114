// Any set of journal fields reads as nothing or as a report from the kernel or systemd-coredump,
// never from another sender, with names that are valid UTF-8 of at most 255 bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "platform/linux/event_records.h"
#include "platform/linux/journal/journal_entry.h"

namespace {

bool short_valid(const std::string& name) {
  return name.size() <= kvx::platform::os::kMostApplicationBytes && kvx::is_valid_utf8(name);
}

}  // namespace

// The input holds the field values in JournalEntryFields order, separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvx::platform::os;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  JournalEntryFields f;
  for (std::string* field : {&f.transport, &f.unit, &f.comm, &f.facility, &f.message, &f.message_id, &f.coredump_exe,
                             &f.coredump_comm, &f.coredump_pid}) {
    const auto end = rest.find('\0');
    field->assign(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  const auto report = read_journal_entry(f);
  if (!report) return 0;
  if (report->application.empty() || !short_valid(report->application) || !short_valid(report->comm)) std::abort();
  if (report->core_dump) {
    if (f.transport != "journal" || f.comm != kCoredumpComm || f.message_id != kCoredumpMessageId ||
        !f.unit.starts_with("systemd-coredump@") || report->hang) {
      std::abort();
    }
  } else if (f.transport != "kernel" || f.facility != "0" || !report->pid) {
    std::abort();
  }
  return 0;
}
