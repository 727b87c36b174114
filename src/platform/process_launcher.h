#pragma once
// Starting a program that runs on its own: the caller neither waits for it nor reads its result.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kvx::platform {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // The first argument is the program's absolute path; no program search. Errors are
  // operating-system error texts.
  virtual Status start_detached(const std::vector<std::string>& arguments) = 0;
};

// The command that installs a staged package as a job of its own, so that the package's restart
// of the agent's service cannot end the installer; its output goes to the log file. Nothing may ask
// a question: apt-get resolves new dependencies or refuses before the installed package is
// touched, removes nothing and keeps an administrator's edits of configuration files. The package
// is an absolute path ending in ".deb", which is how apt tells a file from a package name.
std::vector<std::string> package_install_command(std::string_view version, const std::filesystem::path& package,
                                                 const std::filesystem::path& log);

}  // namespace kvx::platform
