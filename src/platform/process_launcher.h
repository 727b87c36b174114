#pragma once
// Programs that run as jobs of the system's service manager: started by the agent, then on their
// own, so that neither the agent's end nor a restart of its service ends them.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kvx::platform {

// How long a shutdown waits for a job still running before it ends the job.
inline constexpr std::chrono::seconds kJobShutdownWait{120};

struct Job {
  std::string name;                      // unique among the jobs running
  std::vector<std::string> command;      // the program's absolute path first; no program search
  std::vector<std::string> environment;  // "NAME=value" entries the command gets
  std::filesystem::path log;             // standard output and error are appended to it
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Returns once the service manager has started the job, or with the reason it did not; the
  // caller does not wait for the job's end. A shutdown waits for the job up to kJobShutdownWait.
  virtual Status start_job(const Job& job) = 0;
  // Whether a job whose name starts with the prefix is starting, running or stopping.
  virtual Result<bool> job_running(std::string_view prefix) = 0;
};

}  // namespace kvx::platform
