/*
 * Reads application crash and hang events from the event log after a cursor. query_crash_events
 * pulls event handles in batches of up to sixteen and renders each one to XML in one shared
 * buffer. It closes each handle and keeps only the events that read_event can parse. read_event
 * takes the first EventID, EventRecordID and Data elements, trimmed of Unicode white space.
 * latest_event_record_id pages through the log 512 events at a time, moving the cursor to each
 * page's last id until a page comes back empty.
 */
#include "crashes/crash_events.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <utility>

#include "common/os_error.h"
#include "common/text.h"

namespace kvx::crashes {
namespace {

constexpr std::size_t kBatch = 16;
constexpr std::size_t kFirstBufferBytes = 4096;
constexpr std::size_t kLatestPage = 512;

// A status other than an operating-system error where none is expected counts as an I/O error.
std::unexpected<std::string> evt_fail(const platform::EvtStatus& status) {
  return fail(os_error_text(status.code == platform::EvtStatus::os_error ? status.error : EIO));
}

// Length of the Unicode white-space character (UTF-8) at the start of `text`, 0 when there is none.
std::size_t space_at_start(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (text.size() >= 2 && b0 == 0xc2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    return b1 == 0x85 || b1 == 0xa0 ? 2 : 0;
  }
  if (text.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(text[1]);
  const auto b2 = static_cast<unsigned char>(text[2]);
  if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  if (b0 == 0xe2 && b1 == 0x80 && (b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return 3;  // U+2000..200A, 2028, 2029, 202F
  if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
  return 0;
}

// Length of the Unicode white-space character at the end of `text`, 0 when there is none.
std::size_t space_at_end(std::string_view text) {
  // Tries tails of one, two and three bytes; a tail counts only when space_at_start uses all of
  // it. For "ab" followed by E3 80 80, the one- and two-byte tails give 0 and the three-byte tail
  // gives 3.
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    if (space_at_start(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

// Each loop removes one character per pass until none is left at that end, so runs of mixed white
// space are removed whole.
std::string_view trim_unicode(std::string_view text) {
  while (const auto n = space_at_start(text)) text.remove_prefix(n);
  while (const auto n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

std::optional<CrashEvent> read_event(std::string_view xml) {
  const auto id = xml_tag_text(xml, "<EventID", "</EventID>");
  if (!id) return std::nullopt;
  const auto id_text = trim_unicode(*id);
  CrashEvent event;
  // The id must equal the text exactly after trimming; any other event id drops the event.
  if (id_text == "1000") {
    event.kind = CrashKind::crash;
  } else if (id_text == "1002") {
    event.kind = CrashKind::hang;
  } else {
    return std::nullopt;
  }
  const auto record = xml_tag_text(xml, "<EventRecordID", "</EventRecordID>");
  if (!record) return std::nullopt;
  const auto record_id = parse_unsigned(trim_unicode(*record));
  if (!record_id) return std::nullopt;
  event.record_id = *record_id;
  // Only the first Data element is read, taken as the application name; an empty or
  // all-white-space one drops the event.
  const auto data = xml_tag_text(xml, "<Data", "</Data>");
  if (!data) return std::nullopt;
  const auto application = trim_unicode(*data);
  if (application.empty()) return std::nullopt;
  event.application = application;
  return event;
}

}  // namespace

std::optional<std::size_t> find_text(std::string_view text, std::string_view pattern) {
  const auto at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<std::string_view> xml_tag_text(std::string_view xml, std::string_view open, std::string_view close) {
  const auto open_at = find_text(xml, open);
  if (!open_at) return std::nullopt;
  // Moves past `open` and then to the next '>', so attributes on the opening tag are passed over:
  // `<EventID Qualifiers="0"> 1000</EventID>` gives " 1000".
  const auto after_open = xml.substr(*open_at + open.size());
  const auto gt = find_text(after_open, ">");
  if (!gt) return std::nullopt;
  const auto body = after_open.substr(*gt + 1);
  const auto close_at = find_text(body, close);
  if (!close_at) return std::nullopt;
  return body.substr(0, *close_at);
}

Result<std::vector<CrashEvent>> query_crash_events(platform::EventLog& log, std::uint64_t cursor, std::size_t max) {
  std::unique_ptr<platform::EventQuery> query;
  if (const auto status = log.query(cursor, query); status.code != platform::EvtStatus::ok) return evt_fail(status);

  std::vector<char> buffer(kFirstBufferBytes, 0);  // grows for a larger event and stays grown
  std::array<platform::EventHandle, kBatch> handles{};
  std::vector<CrashEvent> events;
  while (events.size() < max) {
    // No more than still wanted, so that a source reading lazily reads no more than `max`.
    const auto wanted = std::span(handles).first(std::min(handles.size(), max - events.size()));
    std::uint32_t returned = 0;
    const auto next = query->next(wanted, returned);
    // no_more_items ends the walk with whatever was gathered, which may be fewer than max.
    if (next.code == platform::EvtStatus::no_more_items) break;
    if (next.code != platform::EvtStatus::ok) return evt_fail(next);
    // Caps a count larger than the handles asked for, so the loop below reads only handles the
    // query filled.
    if (returned > wanted.size()) returned = static_cast<std::uint32_t>(wanted.size());
    for (std::uint32_t i = 0; i < returned; ++i) {
      std::uint32_t used = 0;
      auto status = query->render_xml(handles[i], buffer, used);
      if (status.code == platform::EvtStatus::insufficient_buffer) {
        // On insufficient_buffer, `used` holds the size needed; the buffer is regrown to it and
        // the render is tried once more.
        buffer.assign(used, 0);
        status = query->render_xml(handles[i], buffer, used);
      }
      if (status.code != platform::EvtStatus::ok) {
        // Closes this handle and every later one in the batch before failing; the earlier ones
        // were already closed.
        for (std::uint32_t j = i; j < returned; ++j) query->close(handles[j]);
        return evt_fail(status);
      }
      // `used` counts the terminating NUL.
      const std::size_t length = used == 0 ? 0 : std::min<std::size_t>(used - 1, buffer.size());
      const std::string_view xml(buffer.data(), length);
      // The handle is closed once its XML is rendered; read_event copies the application name, so
      // the next render may overwrite the buffer.
      query->close(handles[i]);
      if (auto event = read_event(xml)) events.push_back(std::move(*event));
    }
  }
  return events;
}

Result<std::uint64_t> latest_event_record_id(platform::EventLog& log) {
  std::uint64_t cursor = 0;
  for (;;) {
    // Each page starts after the previous page's last id. Only events that read count, so the
    // result is the id of the newest crash or hang that read.
    auto events = query_crash_events(log, cursor, kLatestPage);
    if (!events) return std::unexpected(std::move(events.error()));
    // A log that handed back an id at or below the cursor would never end the walk.
    if (events->empty() || events->back().record_id <= cursor) return cursor;
    cursor = events->back().record_id;
  }
}

}  // namespace kvx::crashes
