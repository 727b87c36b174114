#pragma once
// What an administrator sees of kestovane.service inside the container: its main process, the
// libraries that process mapped, the status text beside its state, the journal and the lines of
// observe.jsonl.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "container.h"

namespace kvx::test {

class ServiceView {
 public:
  explicit ServiceView(const Container& container) : container_(container) {}

  // The unit's main process id as systemctl shows it ("0" when none runs).
  std::string main_pid() const;
  // Whether the main process has this file mapped.
  bool maps(const std::string& file) const;
  // systemctl's StatusText of the unit, without the property's name.
  std::string status_text() const;
  // The journal's messages of a unit (this boot) at the priority or above, one a line.
  std::string journal(const std::string& unit, const std::string& priority = "debug") const;

  // The size of observe.jsonl now, so later lines can be told from earlier ones.
  std::size_t observe_size() const;
  // The whole lines of observe.jsonl from that offset on, parsed.
  std::vector<nlohmann::json> observe_lines_from(std::size_t offset) const;

 private:
  std::string output(const std::string& script) const;

  const Container& container_;
};

// Whether an observation line carries a run of the local model (not null, not an error).
bool has_model_run(const nlohmann::json& line);

}  // namespace kvx::test
