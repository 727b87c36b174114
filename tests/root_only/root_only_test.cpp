// A root-only test run without root skips, except under CI, where it fails.
#include "support/root_only.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/program.h"

namespace kvx::test {
namespace {

// Run by the test below as another user; as root it has nothing to do.
TEST(RootOnly, Probe) { KVX_ROOT_ONLY("the probe needs root"); }

TEST(RootOnly, WithoutRootItSkipsButFailsUnderCi) {
  KVX_ROOT_ONLY("running the probe as another user needs root");
  struct Case {
    const char* ci;
    int exit_code;
    const char* says;
  };
  const Case cases[] = {
      {"CI=true", 1, "root-only test not run as root under CI: the probe needs root"},
      {"CI=false", 0, "[  SKIPPED ] RootOnly.Probe"},
      {nullptr, 0, "[  SKIPPED ] RootOnly.Probe"},
  };
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ci ? c.ci : "no CI");
    std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
    if (c.ci) environment.emplace_back(c.ci);
    const auto run = run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self.string(),
                                  "--gtest_filter=RootOnly.Probe"},
                                 "", environment, true);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace kvx::test
