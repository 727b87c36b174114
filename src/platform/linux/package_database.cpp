#include "platform/linux/package_database.h"

#include <string>

#include "platform/linux/process_launcher.h"

namespace kvx::platform::os {
namespace {

// One selection a line; a package of several architectures has one each.
constexpr std::size_t kMaxOutput = 4096;

}  // namespace

Result<bool> DpkgDatabase::is_held(std::string_view package) {
  auto run = run_for_output({query_.string(), "-W", "-f=${db:Status-Want}\\n", std::string(package)}, kMaxOutput);
  if (!run) return fail("dpkg-query", run.error());
  // Exit status 1: dpkg knows no such package.
  if (run->exit_code == 1) return false;
  if (run->exit_code != 0) {
    return fail("dpkg-query: " + (run->exit_code ? "exit status " + std::to_string(*run->exit_code)
                                                 : std::string("ended by a signal")));
  }
  for (std::size_t start = 0, end; (end = run->output.find('\n', start)) != std::string::npos; start = end + 1) {
    if (std::string_view(run->output).substr(start, end - start) == "hold") return true;
  }
  return false;
}

PackageDatabase& package_database() {
  static DpkgDatabase database;
  return database;
}

}  // namespace kvx::platform::os
