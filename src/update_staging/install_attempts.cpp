/*
 * Reads and writes the one-line install attempts record in the updates folder and derives when the
 * next run is due. parse splits the trimmed text at single spaces and needs exactly four words: a
 * version, a count, a start time and a state word.
 */
#include "update_staging/install_attempts.h"

#include <charconv>
#include <string>
#include <vector>

#include "common/text.h"
#include "data_folder/log_files.h"
#include "update_staging/updates_file.h"

namespace kvx::update_staging {
namespace {

constexpr std::size_t kMaxRecordBytes = 4096;
constexpr std::int64_t kHour = 3600;

template <class Number>
std::optional<Number> number_of(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole word must be a number: "12x" and an empty word are rejected.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  // A doubled space yields an empty word, so such a record fails the four-word check.
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = std::min(text.find(' ', start), text.size());
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::optional<InstallAttempts> parse(std::string_view text) {
  const auto words = words_of(trim_ascii(text));
  if (words.size() != 4 || (words[3] != "pending" && words[3] != "again" && words[3] != "logged")) return std::nullopt;
  auto version = versions::parse_version(words[0]);
  const auto count = number_of<std::uint32_t>(words[1]);
  const auto last = number_of<std::int64_t>(words[2]);
  if (!version || !count || !last) return std::nullopt;
  return InstallAttempts{.version = *version,
                         .count = *count,
                         .last = *last,
                         .outcome_pending = words[3] != "logged",
                         .again = words[3] == "again"};
}

}  // namespace

std::int64_t InstallAttempts::next_at() const {
  // Count 0 or 1 gives 6 hours: with last 1000, next_at is 1000 + 6 * 3600 = 22600; count 3 or
  // more gives 24 hours.
  const std::int64_t hours = count <= 1 ? 6 : count == 2 ? 12 : 24;
  return last + hours * kHour;
}

std::filesystem::path install_attempts_path(const std::filesystem::path& updates) { return updates / "attempts"; }

Result<std::optional<InstallAttempts>> read_install_attempts(const std::filesystem::path& updates) {
  auto text = read_updates_file(install_attempts_path(updates), kMaxRecordBytes);
  if (!text) return fail(text.error());
  // A missing record file is an empty result, not an error.
  if (!*text) return std::optional<InstallAttempts>();
  // A malformed record also reads as no record.
  return parse(**text);
}

Status write_install_attempts(const std::filesystem::path& updates, const InstallAttempts& attempts) {
  // logged wins over again, so a record only says again while its outcome is pending.
  const char* state = !attempts.outcome_pending ? " logged" : attempts.again ? " again" : " pending";
  const std::string text =
      attempts.version.text() + " " + std::to_string(attempts.count) + " " + std::to_string(attempts.last) + state;
  return data_folder::write_atomic(install_attempts_path(updates), text);
}

}  // namespace kvx::update_staging
