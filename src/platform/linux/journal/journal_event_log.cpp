#include "platform/linux/journal/journal_event_log.h"

#include <fcntl.h>
#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/event_log.h"
#include "platform/linux/event_records.h"
#include "platform/linux/fd.h"
#include "platform/linux/journal/journal_entry.h"

namespace kvx::platform::os {
namespace {

// Longest field value read; a longer one is cut (names are cut shorter still).
constexpr std::size_t kMostFieldBytes = 4096;
// Crashes remembered for matching a core dump with the kernel's line about the same process.
constexpr std::size_t kRecentCrashes = 64;

struct JournalCloser {
  void operator()(sd_journal* j) const { sd_journal_close(j); }
};
using Journal = std::unique_ptr<sd_journal, JournalCloser>;

EvtStatus journal_error(int r) { return {EvtStatus::os_error, r < 0 ? -r : EIO}; }

constexpr std::pair<const char*, std::string JournalEntryFields::*> kFields[] = {
    {"_TRANSPORT", &JournalEntryFields::transport},
    {"_SYSTEMD_UNIT", &JournalEntryFields::unit},
    {"_COMM", &JournalEntryFields::comm},
    {"SYSLOG_FACILITY", &JournalEntryFields::facility},
    {"MESSAGE", &JournalEntryFields::message},
    {"MESSAGE_ID", &JournalEntryFields::message_id},
    {"COREDUMP_EXE", &JournalEntryFields::coredump_exe},
    {"COREDUMP_COMM", &JournalEntryFields::coredump_comm},
    {"COREDUMP_PID", &JournalEntryFields::coredump_pid},
};

// Copies each field of the current entry (empty when the entry lacks it): a value stays valid only
// until the next read.
void read_fields(sd_journal* j, JournalEntryFields& fields) {
  for (const auto& [name, member] : kFields) {
    std::string& value = fields.*member;
    value.clear();
    const void* data = nullptr;
    size_t length = 0;
    if (sd_journal_get_data(j, name, &data, &length) < 0) continue;
    const std::string_view entry(static_cast<const char*>(data), length);
    const std::string_view key(name);
    if (entry.size() <= key.size() || !entry.starts_with(key) || entry[key.size()] != '=') continue;
    value.assign(entry.substr(key.size() + 1, kMostFieldBytes));
  }
}

// The sequence-number space ("s=") and the sequence number ("i=", hexadecimal) of the current entry,
// both read from its cursor.
bool entry_seqnum(sd_journal* j, std::string& space, std::uint64_t& seqnum) {
  char* cursor = nullptr;
  if (sd_journal_get_cursor(j, &cursor) < 0) return false;
  std::string_view rest(cursor);
  bool found_space = false, found_seqnum = false;
  while (!rest.empty()) {
    const auto semicolon = rest.find(';');
    const auto part = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
    if (part.starts_with("s=")) {
      space = part.substr(2);
      found_space = true;
    } else if (part.starts_with("i=")) {
      const auto digits = part.substr(2);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seqnum, 16);
      found_seqnum = !digits.empty() && ec == std::errc{} && end == digits.data() + digits.size();
    }
  }
  std::free(cursor);
  return found_space && found_seqnum;
}

// What the log keeps between queries.
struct JournalMemory {
  // Where the last query that was read to its end stopped: every entry of `space` up to `examined`
  // was looked at, and none that counted lies above `handed`, the last one it handed out. A query
  // whose cursor is at or past `handed` need not look at those entries again, so entries that do
  // not count (however many) cost one look each.
  struct Scanned {
    std::string space;
    std::uint64_t examined = 0;
    std::uint64_t handed = 0;
  };
  std::optional<Scanned> scanned;

  // The kernel prints its line about a crash before the core is dumped, and systemd-coredump then
  // writes its own entry: the same crash when both name the same pid and comm. The first one
  // counts; the other is dropped.
  struct Crash {
    std::uint64_t seqnum;
    std::uint64_t pid;
    std::string comm;
    bool core_dump;
  };
  std::deque<Crash> recent;

  bool is_second_report(const JournalReport& report, std::uint64_t seqnum) {
    if (report.hang || !report.pid) return false;
    for (const auto& c : recent) {
      if (c.seqnum == seqnum) return false;  // read again from an older cursor
      if (c.pid == *report.pid && c.comm == report.comm && c.core_dump != report.core_dump && c.seqnum < seqnum) {
        return true;
      }
    }
    recent.push_back({seqnum, *report.pid, report.comm, report.core_dump});
    if (recent.size() > kRecentCrashes) recent.pop_front();
    return false;
  }
};

// Reads the journal forward from the cursor, only as far as the caller asks.
class JournalQuery final : public EventQuery {
 public:
  JournalQuery(Journal journal, JournalMemory& memory, std::string space, std::uint64_t start, std::uint64_t after)
      : journal_(std::move(journal)),
        memory_(memory),
        space_(std::move(space)),
        start_(start),
        examined_(start),
        handed_(after) {}

  EvtStatus next(std::span<EventHandle> handles, std::uint32_t& returned) override {
    returned = 0;
    batch_.clear();
    while (returned < handles.size()) {
      const int r = sd_journal_next(journal_.get());
      if (r < 0) return journal_error(r);
      if (r == 0) {
        memory_.scanned = JournalMemory::Scanned{space_, examined_, handed_};
        break;
      }
      std::uint64_t seqnum = 0;
      // Numbers of another sequence space do not compare with the cursor.
      if (!entry_seqnum(journal_.get(), entry_space_, seqnum) || entry_space_ != space_ || seqnum <= start_) continue;
      examined_ = std::max(examined_, seqnum);
      read_fields(journal_.get(), fields_);
      const auto report = read_journal_entry(fields_);
      if (!report || memory_.is_second_report(*report, seqnum)) continue;
      batch_.push_back({seqnum, report->hang, report->application});
      handles[returned] = returned;
      ++returned;
      handed_ = seqnum;
    }
    return returned == 0 ? EvtStatus{EvtStatus::no_more_items} : EvtStatus{};
  }

  EvtStatus render_xml(EventHandle event, std::span<char> buffer, std::uint32_t& used) override {
    if (event >= batch_.size()) return {EvtStatus::os_error, EBADF};
    return render_record(batch_[event], xml_, buffer, used);
  }

  void close(EventHandle) override {}

 private:
  Journal journal_;
  JournalMemory& memory_;
  const std::string space_;
  const std::uint64_t start_;
  std::uint64_t examined_, handed_;
  std::string entry_space_;
  JournalEntryFields fields_;
  std::vector<EventRecord> batch_;  // the records of the last batch handed out
  std::string xml_;
};

class JournalEventLog final : public EventLog {
 public:
  JournalEventLog(std::filesystem::path directory, std::string boot_id)
      : directory_(std::move(directory)), boot_id_(std::move(boot_id)) {}

  // The newest entry's sequence space is the one the cursor counts in.
  EvtStatus query(std::uint64_t after, std::unique_ptr<EventQuery>& query) override {
    sd_journal* raw = nullptr;
    int r = directory_.empty() ? sd_journal_open(&raw, SD_JOURNAL_LOCAL_ONLY)
                               : sd_journal_open_directory(&raw, directory_.c_str(), 0);
    if (r < 0) return journal_error(r);
    Journal journal(raw);
    if ((r = sd_journal_set_data_threshold(journal.get(), kMostFieldBytes)) < 0) return journal_error(r);
    if (const auto status = add_matches(journal.get()); status.code != EvtStatus::ok) return status;
    if ((r = sd_journal_seek_tail(journal.get())) < 0) return journal_error(r);
    if ((r = sd_journal_previous(journal.get())) < 0) return journal_error(r);
    std::string space;
    std::uint64_t newest = 0;
    if (r == 0 || !entry_seqnum(journal.get(), space, newest)) {
      query = make_record_query({});
      return {};
    }

    std::uint64_t start = after;
    if (const auto& scanned = memory_.scanned; scanned && scanned->space == space && after >= scanned->handed) {
      start = std::max(after, scanned->examined);
    }
    if (start == 0) {
      r = sd_journal_seek_head(journal.get());
    } else {
      char cursor[96];
      std::snprintf(cursor, sizeof cursor, "s=%s;i=%" PRIx64, space.c_str(), start);
      r = sd_journal_seek_cursor(journal.get(), cursor);
    }
    if (r < 0) return journal_error(r);
    query = std::make_unique<JournalQuery>(std::move(journal), memory_, std::move(space), start, after);
    return {};
  }

 private:
  // (systemd-coredump's entry OR a line of the kernel itself) AND this boot. The entries that
  // pass are checked again in full as they are read.
  EvtStatus add_matches(sd_journal* j) {
    std::string boot = boot_id_;
    if (boot.empty()) {
      sd_id128_t id;
      if (const int r = sd_id128_get_boot(&id); r < 0) return journal_error(r);
      char text[SD_ID128_STRING_MAX];
      boot = sd_id128_to_string(id, text);
    }
    const std::string coredump = "MESSAGE_ID=" + std::string(kCoredumpMessageId);
    const std::string coredump_comm = "_COMM=" + std::string(kCoredumpComm);
    const std::string this_boot = "_BOOT_ID=" + boot;
    int r = sd_journal_add_match(j, coredump.c_str(), 0);
    if (r >= 0) r = sd_journal_add_match(j, coredump_comm.c_str(), 0);
    if (r >= 0) r = sd_journal_add_disjunction(j);
    if (r >= 0) r = sd_journal_add_match(j, "_TRANSPORT=kernel", 0);
    if (r >= 0) r = sd_journal_add_match(j, "SYSLOG_FACILITY=0", 0);
    if (r >= 0) r = sd_journal_add_conjunction(j);
    if (r >= 0) r = sd_journal_add_match(j, this_boot.c_str(), 0);
    return r < 0 ? journal_error(r) : EvtStatus{};
  }

  std::filesystem::path directory_;
  std::string boot_id_;
  JournalMemory memory_;
};

}  // namespace

std::unique_ptr<EventLog> make_journal_event_log(const std::filesystem::path& directory, const std::string& boot_id) {
  return std::make_unique<JournalEventLog>(directory, boot_id);
}

std::unique_ptr<EventLog> make_event_log() {
  if (::access("/run/systemd/journal/socket", F_OK) == 0) return make_journal_event_log();
  if (Fd(::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC))) return make_kmsg_event_log("/dev/kmsg");
  return make_empty_event_log();
}

}  // namespace kvx::platform::os
