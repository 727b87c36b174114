// Any rendered event reads as nothing or as one crash or hang with a trimmed, non-empty application
// taken from the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crashes/crash_events.h"

namespace {

using kvx::platform::EventHandle;
using kvx::platform::EvtStatus;

// A log of one event whose XML is the input.
struct OneEventLog final : kvx::platform::EventLog {
  // Views the fuzz input bytes, which stay alive for the whole test call.
  std::string_view xml;

  struct Query final : kvx::platform::EventQuery {
    explicit Query(std::string_view xml) : xml(xml) {}
    // Hands out one handle, numbered 1, on the first call and no_more_items afterwards, so the log
    // holds exactly one event.
    EvtStatus next(std::span<EventHandle> handles, std::uint32_t& returned) override {
      returned = 0;
      if (handed || handles.empty()) return {EvtStatus::no_more_items};
      handed = true;
      handles[0] = 1;
      returned = 1;
      return {};
    }
    // Reports the size needed, including the terminating NUL, even when the buffer is too small.
    EvtStatus render_xml(EventHandle, std::span<char> buffer, std::uint32_t& used) override {
      used = static_cast<std::uint32_t>(xml.size() + 1);
      if (buffer.size() < xml.size() + 1) return {EvtStatus::insufficient_buffer};
      std::memcpy(buffer.data(), xml.data(), xml.size());
      buffer[xml.size()] = '\0';
      return {};
    }
    void close(EventHandle) override {}
    std::string_view xml;
    bool handed = false;
  };

  // Each query gets a fresh Query, so its handed flag starts false again.
  EvtStatus query(std::uint64_t, std::unique_ptr<kvx::platform::EventQuery>& query) override {
    query = std::make_unique<Query>(xml);
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  OneEventLog log;
  log.xml = std::string_view(reinterpret_cast<const char*>(data), size);
  // The limit of 100 is above the single event, so at most one result is possible.
  const auto events = kvx::crashes::query_crash_events(log, 0, 100);
  if (!events || events->size() > 1) std::abort();
  if (events->empty()) return 0;
  const auto& application = events->front().application;
  // The application must be copied from the input text, not made up.
  if (application.empty() || log.xml.find(application) == std::string_view::npos) std::abort();
  const char first = application.front(), last = application.back();
  // Leading and trailing spaces, tabs and newlines must already be trimmed.
  if (first == ' ' || first == '\t' || first == '\n' || last == ' ' || last == '\t' || last == '\n') std::abort();
  return 0;
}
