#pragma once
// A process launcher that starts nothing: it records each argument list, runs an optional check
// at that moment and answers with a scripted failure or success.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_launcher.h"

namespace kvx::test {

class FakeLauncher final : public platform::ProcessLauncher {
 public:
  Status start_detached(const std::vector<std::string>& arguments) override {
    started.push_back(arguments);
    if (on_start) on_start();
    if (failure) return fail(*failure);
    return {};
  }

  std::vector<std::vector<std::string>> started;
  std::function<void()> on_start;
  std::optional<std::string> failure;
};

}  // namespace kvx::test
