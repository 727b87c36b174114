#include "data_folder/log_files.h"

#include <string>

#include "common/time_text.h"

namespace kvx::data_folder {

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  auto temporary = target;
  temporary.replace_extension("tmp");
  return temporary;
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes, platform::Flush flush) {
  return platform::replace_file(target, temporary_path_for(target), bytes, flush);
}

namespace {

std::string line_of(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  return line;
}

}  // namespace

Status append_log_line(const std::filesystem::path& logs, std::string_view name, std::string_view text) {
  return platform::append_to_file(logs / name, line_of(text));
}

Status append_error_log(const std::filesystem::path& logs, std::string_view text, std::ostream& mirror) {
  const auto line = line_of(text);
  // The journal files a line of standard error at the priority its sd-daemon prefix names: <3>
  // is an error. One write, so it stays one line among the other threads' output.
  const auto journal_line = "<3>" + line;
  mirror.write(journal_line.data(), static_cast<std::streamsize>(journal_line.size()));
  mirror.flush();
  return platform::append_to_file(logs / "errors.log", line);
}

std::string timed_text(const platform::Clock& clock, std::string_view text) {
  std::string line = utc_time_text(unix_seconds_of(clock.unix_nanoseconds()));
  line.push_back(' ');
  line.append(text);
  return line;
}

}  // namespace kvx::data_folder
