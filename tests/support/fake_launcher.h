#pragma once
// A launcher that starts nothing: it records each job, runs an optional check at that moment,
// writes the job's scripted output to its log as a run would, and answers with a scripted failure
// or success. Whether a job runs is scripted too.
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_launcher.h"

namespace kvx::test {

class FakeLauncher final : public platform::ProcessLauncher {
 public:
  Status start_job(const platform::Job& job) override {
    jobs.push_back(job);
    if (on_start) on_start(job);
    if (failure) return fail(*failure);
    std::ofstream(job.log, std::ios::app) << output;
    return {};
  }

  Result<bool> job_running(std::string_view prefix) override {
    asked.emplace_back(prefix);
    return running(prefix);
  }

  std::vector<platform::Job> jobs;
  std::function<void(const platform::Job&)> on_start;
  std::optional<std::string> failure;
  std::string output = "E: written by the new run\n";
  std::vector<std::string> asked;
  std::function<Result<bool>(std::string_view)> running = [](std::string_view) -> Result<bool> { return false; };
};

}  // namespace kvx::test
