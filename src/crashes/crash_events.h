#pragma once
// Application crashes (event id 1000) and hangs (event id 1002) read from the event log after a
// cursor, the highest record id already seen.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/event_log.h"

namespace kvx::crashes {

enum class CrashKind { crash, hang };

struct CrashEvent {
  std::string application;  // trimmed, never empty
  std::uint64_t record_id = 0;
  CrashKind kind = CrashKind::crash;
};

// Events with a record id above `cursor` in log order, at most `max`. Errors are operating-system
// error texts; events that don't read are skipped.
Result<std::vector<CrashEvent>> query_crash_events(platform::EventLog& log, std::uint64_t cursor, std::size_t max);

// The record id of the newest event, 0 when there is none.
Result<std::uint64_t> latest_event_record_id(platform::EventLog& log);

// The text between the end of the opening tag that starts with `open` and the next `close`.
std::optional<std::string_view> xml_tag_text(std::string_view xml, std::string_view open, std::string_view close);
std::optional<std::size_t> find_text(std::string_view text, std::string_view pattern);

}  // namespace kvx::crashes
