#include "platform/linux/event_records.h"

#include <cerrno>
#include <cstring>

namespace kvx::platform::os {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// "comm[pid]" ending right before `end`: the comm, or nothing when no pid stands there.
std::optional<std::string_view> program_before_pid(std::string_view text, std::size_t end) {
  if (end == 0 || text[end - 1] != ']') return std::nullopt;
  const auto open = text.rfind('[', end - 1);
  if (open == std::string_view::npos || !all_digits(text.substr(open + 1, end - 2 - open))) return std::nullopt;
  return text.substr(0, open);
}

class RecordQuery final : public EventQuery {
 public:
  explicit RecordQuery(std::vector<EventRecord> records) : records_(std::move(records)) {}

  EvtStatus next(std::span<EventHandle> handles, std::uint32_t& returned) override {
    returned = 0;
    if (next_ == records_.size()) return {EvtStatus::no_more_items};
    while (returned < handles.size() && next_ < records_.size()) handles[returned++] = next_++;
    return {};
  }

  EvtStatus render_xml(EventHandle event, std::span<char> buffer, std::uint32_t& used) override {
    if (event >= records_.size()) return {EvtStatus::os_error, EBADF};
    xml_.clear();
    render_event_xml(records_[event], xml_);
    used = static_cast<std::uint32_t>(xml_.size() + 1);
    if (buffer.size() < xml_.size() + 1) return {EvtStatus::insufficient_buffer};
    std::memcpy(buffer.data(), xml_.c_str(), xml_.size() + 1);
    return {};
  }

  void close(EventHandle) override {}

 private:
  std::vector<EventRecord> records_;
  std::size_t next_ = 0;
  std::string xml_;
};

}  // namespace

void render_event_xml(const EventRecord& record, std::string& xml) {
  xml += "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"><System><Provider Name=\"";
  xml += record.hang ? "Application Hang" : "Application Error";
  xml += "\"/><EventID Qualifiers=\"0\">";
  xml += record.hang ? "1002" : "1000";
  xml += "</EventID><EventRecordID>";
  xml += std::to_string(record.record_id);
  xml += "</EventRecordID><Channel>Application</Channel></System><EventData><Data>";
  append_escaped(xml, record.application);
  xml += "</Data></EventData></Event>";
}

std::unique_ptr<EventQuery> make_record_query(std::vector<EventRecord> records) {
  return std::make_unique<RecordQuery>(std::move(records));
}

std::optional<std::string_view> kernel_crash_program(std::string_view text) {
  constexpr std::string_view segfault = ": segfault at ";
  if (const auto at = text.find(segfault); at != std::string_view::npos) return program_before_pid(text, at);

  constexpr std::string_view traps = "traps: ";
  if (text.starts_with(traps)) {
    text.remove_prefix(traps.size());
    // The comm may itself hold "] ", so take the first "[pid] " that reads.
    for (auto at = text.find("] "); at != std::string_view::npos; at = text.find("] ", at + 1)) {
      if (auto program = program_before_pid(text, at + 1)) return program;
    }
    return std::nullopt;
  }

  constexpr std::string_view oom = "Out of memory: Killed process ";
  if (text.starts_with(oom)) {
    text.remove_prefix(oom.size());
    const auto open = text.find(" (");
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
    if (!all_digits(text.substr(0, open))) return std::nullopt;
    return text.substr(open + 2, close - open - 2);
  }
  return std::nullopt;
}

std::optional<std::string_view> hung_task_program(std::string_view text) {
  constexpr std::string_view start = "INFO: task ";
  constexpr std::string_view blocked = " blocked for more than ";
  if (!text.starts_with(start)) return std::nullopt;
  text.remove_prefix(start.size());
  const auto at = text.find(blocked);
  if (at == std::string_view::npos) return std::nullopt;
  const auto task = text.substr(0, at);
  const auto colon = task.rfind(':');
  if (colon == std::string_view::npos || !all_digits(task.substr(colon + 1))) return std::nullopt;
  return task.substr(0, colon);
}

}  // namespace kvx::platform::os
