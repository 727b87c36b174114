/*
 * Turns kernel log lines into crash and hang events. parse_kmsg_record splits a device line into
 * its header numbers and its text, decode_kernel_escapes restores escaped bytes,
 * read_kernel_report matches the segfault, trap, out-of-memory and hung-task shapes, and
 * application_name bounds the name. render_event_xml renders the records as event XML, and
 * RecordQuery serves them, using plain indices into its record vector as handles. A parsed record
 * and a report hold views into the text they were read from, so that text must outlive them.
 */
#include "platform/linux/event_records.h"

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace kvx::platform::os {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Escapes the characters that would end element text or a double-quoted attribute; every other
// byte, the apostrophe included, passes through unchanged.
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

// Only plain decimal digits pass, so a sign, a space or an empty field never reaches
// parse_unsigned.
std::optional<std::uint64_t> pid_number(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  return parse_unsigned(digits);
}

// "comm[pid]" ending right before `end`, or nothing when no pid stands there.
std::optional<KernelReport> program_before_pid(std::string_view text, std::size_t end) {
  // In "a.out[123]: segfault at 0", end is 10 and the pid is "123"; an empty "[]" fails in
  // all_digits.
  if (end == 0 || text[end - 1] != ']') return std::nullopt;
  const auto open = text.rfind('[', end - 1);
  if (open == std::string_view::npos) return std::nullopt;
  const auto pid = pid_number(text.substr(open + 1, end - 2 - open));
  if (!pid) return std::nullopt;
  return KernelReport{text.substr(0, open), *pid, false};
}

std::optional<KernelReport> kernel_crash(std::string_view text) {
  constexpr std::string_view segfault = ": segfault at ";
  if (const auto at = text.find(segfault); at != std::string_view::npos) return program_before_pid(text, at);

  constexpr std::string_view traps = "traps: ";
  if (text.starts_with(traps)) {
    text.remove_prefix(traps.size());
    // The comm may itself hold "] ", so take the first "[pid] " that reads.
    for (auto at = text.find("] "); at != std::string_view::npos; at = text.find("] ", at + 1)) {
      // In "foo] x[12] trap", the first "] " has no "[" before it, so the second gives program
      // "foo] x" and pid 12.
      if (auto report = program_before_pid(text, at + 1)) return report;
    }
    return std::nullopt;
  }

  constexpr std::string_view oom = "Out of memory: Killed process ";
  if (text.starts_with(oom)) {
    text.remove_prefix(oom.size());
    const auto open = text.find(" (");
    // rfind takes the last ')', so a comm holding ')' stays whole; "42 (bash) total-vm" gives pid
    // 42 and program "bash".
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
    const auto pid = pid_number(text.substr(0, open));
    if (!pid) return std::nullopt;
    return KernelReport{text.substr(open + 2, close - open - 2), *pid, false};
  }
  return std::nullopt;
}

std::optional<KernelReport> hung_task(std::string_view text) {
  constexpr std::string_view start = "INFO: task ";
  constexpr std::string_view blocked = " blocked for more than ";
  if (!text.starts_with(start)) return std::nullopt;
  text.remove_prefix(start.size());
  const auto at = text.find(blocked);
  if (at == std::string_view::npos) return std::nullopt;
  const auto task = text.substr(0, at);
  // The last colon splits, so a comm holding colons stays whole: "a:b:77" gives program "a:b" and
  // pid 77.
  const auto colon = task.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto pid = pid_number(task.substr(colon + 1));
  if (!pid) return std::nullopt;
  return KernelReport{task.substr(0, colon), *pid, true};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class RecordQuery final : public EventQuery {
 public:
  explicit RecordQuery(std::vector<EventRecord> records) : records_(std::move(records)) {}

  // A call that hands out the last records still returns ok; only the call after it reports
  // no_more_items. An empty span returns ok with nothing handed out.
  EvtStatus next(std::span<EventHandle> handles, std::uint32_t& returned) override {
    returned = 0;
    if (next_ == records_.size()) return {EvtStatus::no_more_items};
    while (returned < handles.size() && next_ < records_.size()) handles[returned++] = next_++;
    return {};
  }

  EvtStatus render_xml(EventHandle event, std::span<char> buffer, std::uint32_t& used) override {
    // A handle is an index, so one at or past the record count was never handed out.
    if (event >= records_.size()) return {EvtStatus::os_error, EBADF};
    return render_record(records_[event], xml_, buffer, used);
  }

  // Nothing to release, since a handle is only an index.
  void close(EventHandle) override {}

 private:
  std::vector<EventRecord> records_;
  std::size_t next_ = 0;
  // One rendering buffer, reused by every render_xml call.
  std::string xml_;
};

}  // namespace

// Appends to `xml` without clearing it; render_record clears it first.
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

EvtStatus render_record(const EventRecord& record, std::string& xml, std::span<char> buffer, std::uint32_t& used) {
  xml.clear();
  render_event_xml(record, xml);
  // used counts the NUL and is set even when the buffer is too small, so a caller can grow to it:
  // 300 bytes of XML need 301.
  used = static_cast<std::uint32_t>(xml.size() + 1);
  if (buffer.size() < xml.size() + 1) return {EvtStatus::insufficient_buffer};
  std::memcpy(buffer.data(), xml.c_str(), xml.size() + 1);
  return {};
}

std::unique_ptr<EventQuery> make_record_query(std::vector<EventRecord> records) {
  return std::make_unique<RecordQuery>(std::move(records));
}

std::string application_name(std::string_view bytes) {
  // Three bytes beyond the limit, so that a character the prefix cuts never fits as U+FFFD.
  std::string name;
  append_valid_utf8(name, bytes.substr(0, kMostApplicationBytes + 3));
  // If a two-byte character starts at byte 254, name[255] is a continuation byte, so the cut falls
  // back to 254.
  if (name.size() > kMostApplicationBytes) {
    std::size_t end = kMostApplicationBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80) --end;
    name.resize(end);
  }
  return name;
}

std::optional<KmsgRecord> parse_kmsg_record(std::string_view line) {
  const auto semicolon = line.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  std::string_view header = line.substr(0, semicolon);
  std::string_view fields[4];
  // Missing fields stay empty and are rejected below; the flags field stops at the next comma, so
  // any further fields are dropped.
  for (auto& field : fields) {
    const auto comma = header.find(',');
    field = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
  }
  const auto priority = parse_unsigned(fields[0]);
  const auto sequence = parse_unsigned(fields[1]);
  // usec and flags only need to be present; they are not read. "6,1234,5678,-;foo" gives priority
  // 6, sequence 1234 and text "foo".
  if (!priority || !sequence || fields[2].empty() || fields[3].empty()) return std::nullopt;
  // The text is a view into `line`.
  return KmsgRecord{*priority, *sequence, line.substr(semicolon + 1)};
}

std::string decode_kernel_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i + 3 < size requires all four characters; a backslash without "x" and two hex digits is
    // copied as it stands. "\x41" becomes 'A'.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      const int high = hex_digit(text[i + 2]), low = hex_digit(text[i + 3]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<KernelReport> read_kernel_report(std::string_view text) {
  auto report = kernel_crash(text);
  if (!report) {
    report = hung_task(text);
    // Only hangs are checked against kernel thread names; a crash line is kept whatever its comm.
    if (report && is_kernel_thread_name(report->program)) return std::nullopt;
  }
  // A line such as "[12]: segfault at 0" parses with an empty program and is dropped here.
  if (!report || report->program.empty()) return std::nullopt;
  return report;
}

bool is_kernel_thread_name(std::string_view name) {
  for (std::string_view prefix : {"kworker/", "ksoftirqd/", "migration/", "rcu_", "jbd2/", "irq/"}) {
    if (name.starts_with(prefix)) return true;
  }
  if (name == "kthreadd") return true;
  // Any name whose first slash, not at the start, is followed only by digits counts, such as
  // "cpuhp/3".
  const auto slash = name.find('/');
  return slash != std::string_view::npos && slash > 0 && all_digits(name.substr(slash + 1));
}

}  // namespace kvx::platform::os
