/*
 * Runs read-only commands in the container through output, which folds standard error into the
 * result. maps depends on main_pid, and the observe readers work as a pair: observe_size taken at
 * a moment, passed back as the offset to observe_lines_from, gives only lines written since.
 */
#include "service_view.h"

namespace kvx::test {
namespace {

constexpr const char* kObserve = "/var/lib/Kestovane/logs/observe.jsonl";

}  // namespace

std::string ServiceView::output(const std::string& script) const { return container_.shell(script + " 2>&1").out; }

std::string ServiceView::main_pid() const {
  auto pid = output("systemctl show -P MainPID kestovane.service");
  // "1234\n" becomes "1234"; the newline would otherwise break the /proc path built in maps.
  return pid.substr(0, pid.find('\n'));
}

bool ServiceView::maps(const std::string& file) const {
  const auto pid = main_pid();
  // Both values mean no main process is running, so there is no /proc entry to read.
  if (pid.empty() || pid == "0") return false;
  return container_.shell("grep -qF '" + file + "' /proc/" + pid + "/maps").exit_code == 0;
}

std::string ServiceView::status_text() const {
  auto text = output("systemctl show -P StatusText kestovane.service");
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

std::string ServiceView::journal(const std::string& unit, const std::string& priority) const {
  return output("journalctl -b --no-pager -o cat -p " + priority + " -u '" + unit + "'");
}

std::size_t ServiceView::observe_size() const {
  const auto size = output(std::string("stat -c %s ") + kObserve);
  // A failed stat prints a message starting with a letter, which is read as size 0.
  return size.empty() || size[0] < '0' || size[0] > '9' ? 0 : std::stoul(size);
}

std::vector<nlohmann::json> ServiceView::observe_lines_from(std::size_t offset) const {
  const auto text = output("tail -c +" + std::to_string(offset + 1) + " " + kObserve);
  std::vector<nlohmann::json> lines;
  // The service may be halfway through the last line.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (!line.is_discarded()) lines.push_back(std::move(line));
  }
  return lines;
}

bool has_model_run(const nlohmann::json& line) {
  const auto neural = line.find("neural");
  // An object named neural without a score, or a neural that is not an object, does not count as a
  // run.
  return neural != line.end() && neural->is_object() && neural->contains("score");
}

}  // namespace kvx::test
