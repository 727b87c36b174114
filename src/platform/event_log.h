#pragma once
// The log of application crashes and hangs, in the shape of an event-log query: events come in
// batches of handles, and each event renders as an XML text carrying its EventID (1000 for a crash,
// 1002 for a hang), its EventRecordID and the application as its first Data element.
#include <cstdint>
#include <memory>
#include <span>

namespace kvx::platform {

struct EvtStatus {
  enum Code { ok, no_more_items, insufficient_buffer, os_error };
  Code code = ok;
  int error = 0;  // the operating-system error code when code is os_error
};

using EventHandle = std::uint64_t;

// An open query; dropping it closes it.
class EventQuery {
 public:
  virtual ~EventQuery() = default;
  // Up to handles.size() next events in log order; no_more_items once every event was handed out.
  virtual EvtStatus next(std::span<EventHandle> handles, std::uint32_t& returned) = 0;
  // The event's XML followed by a NUL; `used` is the byte count written, or needed when the buffer is
  // too small (insufficient_buffer).
  virtual EvtStatus render_xml(EventHandle event, std::span<char> buffer, std::uint32_t& used) = 0;
  virtual void close(EventHandle event) = 0;
};

class EventLog {
 public:
  virtual ~EventLog() = default;
  // The crash and hang events whose record id is above `after`, oldest first.
  virtual EvtStatus query(std::uint64_t after, std::unique_ptr<EventQuery>& query) = 0;
};

}  // namespace kvx::platform
