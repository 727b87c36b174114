#include "update_staging/install_log.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "data_folder/log_files.h"
#include "platform/read_only_file.h"

namespace kvx::update_staging {
namespace {

constexpr std::string_view kRunMark = "== ";
// Enough for a run's last lines; the log grows by every run until it is rotated.
constexpr std::size_t kTail = 65536;

// The log's end as lines, each as a progress display left it (after its last carriage return).
std::vector<std::string> tail_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) return lines;
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), kTail));
  std::string tail(length, '\0');
  if (!file->read_at(file->size() - length, tail.data(), length)) return lines;
  std::string_view text = tail;
  // A line cut where the end begins is not a whole line.
  if (length < file->size()) text.remove_prefix(std::min(text.size(), text.find('\n') + 1));
  for (std::size_t start = 0; start < text.size();) {
    const auto end = std::min(text.find('\n', start), text.size());
    auto line = text.substr(start, end - start);
    // dpkg ends some lines with "\r\n".
    while (line.ends_with('\r')) line.remove_suffix(1);
    line = line.substr(line.find_last_of('\r') + 1);
    std::string valid;
    append_valid_utf8(valid, line);
    lines.push_back(std::move(valid));
    start = end + 1;
  }
  return lines;
}

bool blank(const std::string& line) { return trim_ascii(line).empty(); }

}  // namespace

std::filesystem::path install_log_path(const std::filesystem::path& logs) { return logs / "install.log"; }

void begin_install_log_run(const std::filesystem::path& logs, const platform::Clock& clock, std::string_view what) {
  (void)data_folder::append_log_line(logs, "install.log", std::string(kRunMark) + data_folder::timed_text(clock, what));
}

RunEnding last_run_ending(const std::filesystem::path& logs) {
  const auto lines = tail_lines(install_log_path(logs));
  const auto mark = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
    return line.starts_with(kRunMark);
  });
  const auto first = mark.base();  // the line after the mark, or the first line
  RunEnding ending;
  ending.wrote = std::any_of(first, lines.end(), [](const std::string& line) { return !blank(line); });
  for (auto it = lines.end(); it != first;) {
    --it;
    if (!it->starts_with("dpkg: error")) continue;
    std::string line(trim_ascii(*it));
    // "dpkg: error processing package p (--configure):" and the cause on the next line.
    if (line.ends_with(':') && it + 1 != lines.end() && it[1].starts_with(' ')) {
      line.push_back(' ');
      line.append(trim_ascii(it[1]));
    }
    ending.error = std::move(line);
    return ending;
  }
  const auto apt_error = std::find_if(std::make_reverse_iterator(lines.end()), std::make_reverse_iterator(first),
                                      [](const std::string& line) { return line.starts_with("E: "); });
  if (apt_error != std::make_reverse_iterator(first)) ending.error = std::string(trim_ascii(*apt_error));
  return ending;
}

std::optional<std::string> run_ending_text(const RunEnding& ending) {
  if (ending.error) return "the installer's last error: " + *ending.error;
  if (ending.wrote) return std::string("the installer was interrupted");
  return std::nullopt;
}

}  // namespace kvx::update_staging
