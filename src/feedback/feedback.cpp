/*
 * Keeps feedback.jsonl as one JSON object per line, giving a finding id its code and verdict.
 * record_feedback reads the current entries through read_feedback_verdicts and refuses an id
 * already present. It then either appends the new line or, when the file would pass the limit,
 * rewrites it with the newer half of the entries plus the new line. Reading drops any line that is
 * not an object with three text members and a known verdict.
 */
#include "feedback/feedback.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "common/text.h"
#include "data_folder/log_files.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/fs.h"

namespace kvx::feedback {
namespace {

std::optional<FeedbackEntry> parse_line(std::string_view line) {
  const auto value = json::parse_text(line);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto id = value.find("id");
  const auto code = value.find("code");
  const auto verdict = value.find("verdict");
  if (id == value.end() || code == value.end() || verdict == value.end()) return std::nullopt;
  if (!id->is_string() || !code->is_string() || !verdict->is_string()) return std::nullopt;
  const auto parsed = parse_verdict(verdict->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return FeedbackEntry{id->get<std::string>(), code->get<std::string>(), *parsed};
}

// Entries of the file; a missing, unreadable, oversized or non-UTF-8 file has none.
std::vector<FeedbackEntry> read_entries(const std::filesystem::path& path, std::uint64_t limit) {
  const auto text = platform::read_whole_file(path, limit);
  if (!text || !is_valid_utf8(*text)) return {};
  return read_feedback_verdicts(*text);
}

}  // namespace

std::string_view verdict_text(FeedbackVerdict verdict) {
  switch (verdict) {
    case FeedbackVerdict::Helpful:
      return "helpful";
    case FeedbackVerdict::NotHelpful:
      return "not_helpful";
    case FeedbackVerdict::FalsePositive:
      return "false_positive";
    case FeedbackVerdict::Reverted:
      return "reverted";
  }
  // Reached only for a value outside the four enumerators, which is written as helpful.
  return "helpful";
}

std::optional<FeedbackVerdict> parse_verdict(std::string_view text) {
  for (auto verdict : {FeedbackVerdict::Helpful, FeedbackVerdict::NotHelpful, FeedbackVerdict::FalsePositive,
                       FeedbackVerdict::Reverted}) {
    if (text == verdict_text(verdict)) return verdict;
  }
  return std::nullopt;
}

std::vector<FeedbackEntry> read_feedback_verdicts(std::string_view text) {
  std::vector<FeedbackEntry> entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // A CR is stripped only from lines ended by a newline, so CRLF files read like LF files.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto entry = parse_line(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string feedback_line(const FeedbackEntry& entry) {
  auto object = json::Value::object();
  object.set("code", entry.code);
  object.set("id", entry.id);
  object.set("verdict", verdict_text(entry.verdict));
  std::string line = object.dump();
  line.push_back('\n');
  return line;
}

FeedbackWrite record_feedback(const std::filesystem::path& path, std::uint64_t limit, const FeedbackEntry& entry) {
  // Duplicates are found only among lines read back; an unreadable or oversized file yields none,
  // so its ids are not seen.
  const auto entries = read_entries(path, limit);
  for (const auto& old : entries) {
    if (old.id == entry.id) return FeedbackWrite::AlreadyRecorded;
  }
  const std::string line = feedback_line(entry);
  std::error_code ec;
  std::uint64_t size = std::filesystem::file_size(path, ec);
  // A missing file counts as size zero, so the first verdict is simply appended.
  if (ec) size = 0;

  // size <= limit is tested first so limit - size cannot wrap. Example: limit 1000, size 950 and a
  // 60-byte line give 60 > 50, so the file is rewritten.
  if (size <= limit && line.size() <= limit - size) {
    const auto appended = platform::append_durably(path, line);
    return appended ? FeedbackWrite::Recorded : FeedbackWrite::StorageUnavailable;
  }
  std::string content;
  // Starting at entries.size() / 2 keeps the newer half: 7 entries start at index 3 and keep 4,
  // each rewritten through feedback_line.
  for (std::size_t i = entries.size() / 2; i < entries.size(); ++i) content += feedback_line(entries[i]);
  content += line;
  const auto replaced = data_folder::write_atomic(path, content, platform::Flush::no);
  return replaced ? FeedbackWrite::Recorded : FeedbackWrite::StorageUnavailable;
}

}  // namespace kvx::feedback
