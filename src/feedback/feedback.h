#pragma once
// feedback.jsonl: one line per user verdict on a recent finding, read tolerantly and kept under
// a size limit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvx::feedback {

enum class FeedbackVerdict { Helpful, NotHelpful, FalsePositive, Reverted };

std::string_view verdict_text(FeedbackVerdict verdict);
// Exact, case-sensitive match of the four texts.
std::optional<FeedbackVerdict> parse_verdict(std::string_view text);

struct FeedbackEntry {
  std::string id;
  std::string code;
  FeedbackVerdict verdict = FeedbackVerdict::Helpful;

  bool operator==(const FeedbackEntry&) const = default;
};

// The well-formed lines of the file's text in file order; every other line is passed over.
std::vector<FeedbackEntry> read_feedback_verdicts(std::string_view text);

// {"code":...,"id":...,"verdict":...} and a newline.
std::string feedback_line(const FeedbackEntry& entry);

enum class FeedbackWrite { Recorded, AlreadyRecorded, StorageUnavailable };

// Records one verdict unless the file already holds one for the id. A line that would take the
// file past the limit makes it rewritten with the newer half of its entries and the new line.
FeedbackWrite record_feedback(const std::filesystem::path& path, std::uint64_t limit, const FeedbackEntry& entry);

}  // namespace kvx::feedback
