/*
 * Tests the crash-event reader against FakeLog, an in-memory event log of XML texts.
 * query_crash_events opens a query after a record id, pulls batches of handles with next, renders
 * each to XML, keeps the crash and hang events whose fields read, and closes the handles. FakeLog
 * counts calls, handed and open handles and buffer misses, and can fail the query, a chosen next
 * call or a chosen render, so tests can check batching, buffer growth, error text and that no
 * handle stays open.
 */
#include "crashes/crash_events.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kvx::crashes {
namespace {

using platform::EvtStatus;

// The application is the first Data element, and the record id comes from EventRecordID, not from
// the id the entry is filed under.
std::string event_xml(std::string_view id, std::string_view record, std::string_view data) {
  return "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"><System><Provider Name=\"Application "
         "Error\"/><EventID Qualifiers=\"0\">" +
         std::string(id) + "</EventID><Level>2</Level><EventRecordID>" + std::string(record) +
         "</EventRecordID></System><EventData><Data Name=\"AppName\">" + std::string(data) +
         "</Data><Data>1.0.0.0</Data></EventData></Event>";
}

// A log of fixed XML texts, each with the record id it is filed under.
struct FakeLog final : platform::EventLog {
  struct Entry {
    std::uint64_t record_id;
    std::string xml;
  };
  std::vector<Entry> entries;
  // Default-constructed; query hands it back unchanged whenever its code is not ok.
  EvtStatus query_status;
  // 1-based and counted across every query of the log; compared after the increment, so 2 fails
  // the second call.
  std::optional<std::size_t> fail_next_at_call;
  std::optional<std::size_t> fail_render_at;  // index among the rendered events of one query
  int open_handles = 0;
  int handed = 0;  // handles handed out by every query
  int next_calls = 0;
  int insufficient = 0;

  void add(std::uint64_t id, std::string xml) { entries.push_back({id, std::move(xml)}); }
  void add_crash(std::uint64_t id, std::string_view app) { add(id, event_xml("1000", std::to_string(id), app)); }

  struct Query final : platform::EventQuery {
    // Keeps indices of entries filed above after, in insertion order; these indices serve as the
    // handles.
    Query(FakeLog& log, std::uint64_t after) : log(log) {
      for (std::size_t i = 0; i < log.entries.size(); ++i) {
        if (log.entries[i].record_id > after) selected.push_back(i);
      }
    }
    EvtStatus next(std::span<platform::EventHandle> handles, std::uint32_t& returned) override {
      ++log.next_calls;
      returned = 0;
      if (log.fail_next_at_call && *log.fail_next_at_call == static_cast<std::size_t>(log.next_calls)) {
        return {EvtStatus::os_error, 110};
      }
      // no_more_items comes only on a call after the last handle went out; a call that hands out
      // the last ones still returns ok.
      if (position == selected.size()) return {EvtStatus::no_more_items};
      while (returned < handles.size() && position < selected.size()) {
        handles[returned++] = selected[position++];
        ++log.open_handles;
        ++log.handed;
      }
      return {};
    }
    EvtStatus render_xml(platform::EventHandle event, std::span<char> buffer, std::uint32_t& used) override {
      // rendered counts only successful renders, so fail_render_at = 3 fails the fourth event.
      if (log.fail_render_at && rendered == *log.fail_render_at) return {EvtStatus::os_error, 5};
      const auto& xml = log.entries.at(event).xml;
      // Always reports the size including the terminating NUL, so a caller can grow its buffer to
      // fit before retrying.
      used = static_cast<std::uint32_t>(xml.size() + 1);
      if (buffer.size() < xml.size() + 1) {
        ++log.insufficient;
        return {EvtStatus::insufficient_buffer};
      }
      std::memcpy(buffer.data(), xml.c_str(), xml.size() + 1);
      ++rendered;
      return {};
    }
    void close(platform::EventHandle) override { --log.open_handles; }

    FakeLog& log;
    std::vector<std::size_t> selected;
    std::size_t position = 0;
    std::size_t rendered = 0;
  };

  EvtStatus query(std::uint64_t after, std::unique_ptr<platform::EventQuery>& query) override {
    if (query_status.code != EvtStatus::ok) return query_status;
    query = std::make_unique<Query>(*this, after);
    return {};
  }
};

// The text starts after the '>' that closes the opening tag, so attributes are skipped, and it is
// not trimmed; no closing text, or a tag cut before its '>', gives nullopt.
TEST(XmlTagText, TextAfterTheOpeningTagUpToTheClosingText) {
  struct Case {
    std::string_view xml, open, close;
    std::optional<std::string_view> text;
  } cases[] = {
      {"<a><EventID>1000</EventID>", "<EventID", "</EventID>", "1000"},
      {"<EventID Qualifiers=\"0\">1000</EventID>", "<EventID", "</EventID>", "1000"},
      {"<Data></Data>", "<Data", "</Data>", ""},
      {"<EventData><Data Name=\"x\"> app </Data><Data>b</Data>", "<Data", "</Data>", " app "},
      {"<EventID>1000", "<EventID", "</EventID>", std::nullopt},
      {"<EventID", "<EventID", "</EventID>", std::nullopt},
      {"<Other>1</Other>", "<EventID", "</EventID>", std::nullopt},
  };
  // find_text gives the first match's offset: "ca" starts at 2 in "abcabc".
  for (const auto& c : cases) EXPECT_EQ(xml_tag_text(c.xml, c.open, c.close), c.text) << c.xml;
  EXPECT_EQ(find_text("abcabc", "ca"), 2u);
  EXPECT_EQ(find_text("abc", "x"), std::nullopt);
}

// Fields are trimmed before reading; a record id may carry a leading '+' but must be all digits
// and fit in 64 bits. Unknown event ids, empty names and missing fields drop the event without an
// error.
TEST(QueryCrashEvents, ReadsKindRecordIdAndApplicationAndSkipsWhatDoesNotRead) {
  struct Case {
    std::string xml;
    std::optional<CrashEvent> event;
  } cases[] = {
      {event_xml("1000", "7", "app.exe"), CrashEvent{"app.exe", 7, CrashKind::crash}},
      {event_xml("1002", "8", "hung.exe"), CrashEvent{"hung.exe", 8, CrashKind::hang}},
      {event_xml(" 1000\n", " +9 ", "\t a b \n"), CrashEvent{"a b", 9, CrashKind::crash}},
      {event_xml("1000", "18446744073709551615", "\xc2\xa0\xe3\x80\x80x\xe2\x80\xa9"),
       CrashEvent{"x", 18446744073709551615u, CrashKind::crash}},
      {event_xml("1001", "10", "app"), std::nullopt},
      {event_xml("10000", "10", "app"), std::nullopt},
      {event_xml("1002", "11", ""), std::nullopt},
      {event_xml("1002", "11", " \xc2\x85 "), std::nullopt},
      {event_xml("1000", "", "app"), std::nullopt},
      {event_xml("1000", "+", "app"), std::nullopt},
      {event_xml("1000", "-3", "app"), std::nullopt},
      {event_xml("1000", "12x", "app"), std::nullopt},
      {event_xml("1000", "18446744073709551616", "app"), std::nullopt},
      {"<Event><EventID>1000</EventID><EventRecordID>5</EventRecordID></Event>", std::nullopt},
      {"not xml at all", std::nullopt},
      {"", std::nullopt},
  };
  // Each case is filed under id 1, so the expected record ids show they are read from the XML.
  for (const auto& c : cases) {
    FakeLog log;
    log.add(1, c.xml);
    const auto events = query_crash_events(log, 0, 100);
    ASSERT_TRUE(events) << events.error();
    ASSERT_EQ(events->size(), c.event ? 1u : 0u) << c.xml;
    if (!c.event) continue;
    EXPECT_EQ((*events)[0].application, c.event->application);
    EXPECT_EQ((*events)[0].record_id, c.event->record_id);
    EXPECT_EQ((*events)[0].kind, c.event->kind);
  }
}

TEST(QueryCrashEvents, FortyEventsWithAMaximumOfTwentyComeInTwoCalls) {
  FakeLog log;
  for (std::uint64_t id = 101; id <= 140; ++id) log.add_crash(id, "app" + std::to_string(id));
  const auto first = query_crash_events(log, 0, 20).value();
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first.front().record_id, 101u);
  EXPECT_EQ(first.back().record_id, 120u);
  EXPECT_EQ(log.next_calls, 2);  // a batch of 16, then one of the 4 still wanted
  EXPECT_EQ(log.handed, 20);     // nothing beyond the maximum is fetched
  EXPECT_EQ(log.open_handles, 0);

  // The cursor is the last record id returned, so the second query starts at 121.
  const auto second = query_crash_events(log, first.back().record_id, 20).value();
  ASSERT_EQ(second.size(), 20u);
  EXPECT_EQ(second.front().record_id, 121u);
  EXPECT_EQ(second.back().record_id, 140u);
  EXPECT_TRUE(query_crash_events(log, 140, 20).value().empty());
}

// The 6000-byte name misses the buffer once; the grown buffer then fits the 5000-byte one, so
// insufficient stays 1. Names are not cut here.
TEST(QueryCrashEvents, RenderBufferGrowsOnceAndStaysGrown) {
  FakeLog log;
  log.add_crash(1, std::string(6000, 'a'));
  log.add_crash(2, std::string(5000, 'b'));
  log.add_crash(3, "small");
  const auto events = query_crash_events(log, 0, 100).value();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].application.size(), 6000u);
  EXPECT_EQ(events[1].application.size(), 5000u);
  EXPECT_EQ(log.insufficient, 1);
}

// Errors come back as the OS texts of their codes, and handles already handed out are closed
// first.
TEST(QueryCrashEvents, FailuresAreOsErrorsAndCloseTheBatch) {
  {
    FakeLog log;
    log.query_status = {EvtStatus::os_error, 2};
    EXPECT_EQ(query_crash_events(log, 0, 10).error(), "No such file or directory (os error 2)");
  }
  {
    FakeLog log;
    for (std::uint64_t id = 1; id <= 20; ++id) log.add_crash(id, "app");
    // The second call fails after the first batch was handed out, and that batch must still be
    // closed.
    log.fail_next_at_call = 2;
    EXPECT_EQ(query_crash_events(log, 0, 100).error(), "Connection timed out (os error 110)");
    EXPECT_EQ(log.open_handles, 0);
  }
  {
    FakeLog log;
    for (std::uint64_t id = 1; id <= 10; ++id) log.add_crash(id, "app");
    log.fail_render_at = 3;
    EXPECT_EQ(query_crash_events(log, 0, 100).error(), "Input/output error (os error 5)");
    EXPECT_EQ(log.open_handles, 0);
  }
}

// An empty log gives 0. With ids 3 to 3300 and an unreadable newest entry at 9999, the answer is
// the newest readable crash, 3300.
TEST(LatestEventRecordId, PagesToTheNewestEvent) {
  FakeLog empty;
  EXPECT_EQ(latest_event_record_id(empty).value(), 0u);

  FakeLog log;
  for (std::uint64_t id = 1; id <= 1100; ++id) log.add_crash(id * 3, "app");
  log.add(9999, "garbage");  // the newest entry does not read
  EXPECT_EQ(latest_event_record_id(log).value(), 3300u);
}

}  // namespace
}  // namespace kvx::crashes
