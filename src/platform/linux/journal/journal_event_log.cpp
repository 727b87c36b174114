#include "common/text.h"
#include "platform/linux/journal/journal_event_log.h"

#include <fcntl.h>
#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/linux/event_log.h"
#include "platform/linux/event_records.h"
#include "platform/linux/fd.h"

namespace kvx::platform::os {
namespace {

constexpr std::string_view kCoredumpMessageId = "fc2e22bc6ee647b6b90729ab34a250b1";

struct JournalCloser {
  void operator()(sd_journal* j) const { sd_journal_close(j); }
};
using Journal = std::unique_ptr<sd_journal, JournalCloser>;

EvtStatus journal_error(int r) { return {EvtStatus::os_error, r < 0 ? -r : EIO}; }

// The value of one field of the current entry; empty when the entry lacks it.
std::string_view field(sd_journal* j, std::string_view name) {
  const void* data = nullptr;
  size_t length = 0;
  const std::string key(name);
  if (sd_journal_get_data(j, key.c_str(), &data, &length) < 0) return {};
  const std::string_view entry(static_cast<const char*>(data), length);
  if (entry.size() <= name.size() || entry[name.size()] != '=') return {};
  return entry.substr(name.size() + 1);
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

// The crash or hang the current entry records, if any.
std::optional<EventRecord> read_entry(sd_journal* j) {
  EventRecord record;
  std::string_view program;
  if (field(j, "MESSAGE_ID") == kCoredumpMessageId) {
    const auto exe = field(j, "COREDUMP_EXE");
    const auto slash = exe.rfind('/');
    program = slash == std::string_view::npos ? exe : exe.substr(slash + 1);
    if (program.empty()) program = field(j, "COREDUMP_COMM");
  } else {
    const auto hung = hung_task_program(field(j, "MESSAGE"));
    if (!hung) return std::nullopt;
    program = *hung;
    record.hang = true;
  }
  kvx::append_valid_utf8(record.application, program);
  return record;
}

class JournalEventLog final : public EventLog {
 public:
  JournalEventLog(std::filesystem::path directory, std::string boot_id)
      : directory_(std::move(directory)), boot_id_(std::move(boot_id)) {}

  // Walks from the newest entry back to the cursor, so a tick costs the new entries only.
  EvtStatus query(std::uint64_t after, std::unique_ptr<EventQuery>& query) override {
    sd_journal* raw = nullptr;
    int r = directory_.empty() ? sd_journal_open(&raw, SD_JOURNAL_LOCAL_ONLY)
                               : sd_journal_open_directory(&raw, directory_.c_str(), 0);
    if (r < 0) return journal_error(r);
    Journal journal(raw);
    if (const auto status = add_matches(journal.get()); status.code != EvtStatus::ok) return status;
    if ((r = sd_journal_seek_tail(journal.get())) < 0) return journal_error(r);

    std::vector<EventRecord> found;
    std::string newest_space, space;
    while ((r = sd_journal_previous(journal.get())) > 0) {
      std::uint64_t seqnum = 0;
      if (!entry_seqnum(journal.get(), space, seqnum)) continue;
      // Numbers of another sequence space do not compare with the cursor.
      if (newest_space.empty()) newest_space = space;
      if (space != newest_space) continue;
      if (seqnum <= after) break;
      if (auto record = read_entry(journal.get())) {
        record->record_id = seqnum;
        found.push_back(std::move(*record));
      }
    }
    if (r < 0) return journal_error(r);
    std::reverse(found.begin(), found.end());
    query = make_record_query(std::move(found));
    return {};
  }

 private:
  // (coredump OR kernel error line) AND this boot.
  EvtStatus add_matches(sd_journal* j) {
    std::string boot = boot_id_;
    if (boot.empty()) {
      sd_id128_t id;
      if (const int r = sd_id128_get_boot(&id); r < 0) return journal_error(r);
      char text[SD_ID128_STRING_MAX];
      boot = sd_id128_to_string(id, text);
    }
    const std::string coredump = "MESSAGE_ID=" + std::string(kCoredumpMessageId);
    const std::string this_boot = "_BOOT_ID=" + boot;
    int r = sd_journal_add_match(j, coredump.c_str(), 0);
    if (r >= 0) r = sd_journal_add_disjunction(j);
    if (r >= 0) r = sd_journal_add_match(j, "_TRANSPORT=kernel", 0);
    if (r >= 0) r = sd_journal_add_match(j, "PRIORITY=3", 0);
    if (r >= 0) r = sd_journal_add_conjunction(j);
    if (r >= 0) r = sd_journal_add_match(j, this_boot.c_str(), 0);
    return r < 0 ? journal_error(r) : EvtStatus{};
  }

  std::filesystem::path directory_;
  std::string boot_id_;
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
