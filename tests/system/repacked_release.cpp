/*
 * Makes a release from an existing package by running four programs in order: unpack, the caller's
 * script under sh -e, a sed that rewrites the control file's Version, and a repack with root as
 * owner. The first failing step records a failure and returns the planned path at once, leaving
 * the tree behind; only when all succeed is the tree removed and the package signed.
 */
#include "repacked_release.h"

#include <gtest/gtest.h>

#include "support/code_signing.h"
#include "support/program.h"

namespace kvx::test {

namespace fs = std::filesystem;

fs::path repacked_release(const fs::path& package, const std::string& version, const std::string& change,
                          const fs::path& folder) {
  const auto work = folder / ("release-" + version);
  const auto tree = work / "tree";
  const auto repacked = work / ("kestovane-agent_" + version + "_amd64.deb");
  fs::create_directories(work);
  // The "sh" argument fills $0, so the tree is $1 in the caller's script.
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/dpkg-deb", "-R", package.string(), tree.string()},
      {"/bin/sh", "-e", "-c", change, "sh", tree.string()},
      {"/bin/sed", "-i", "s/^Version: .*/Version: " + version + "/", (tree / "DEBIAN" / "control").string()},
      // gzip at its fastest: the engine alone is tens of megabytes, and the test only installs it.
      {"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "-b", tree.string(), repacked.string()},
  };
  for (const auto& step : steps) {
    const auto run = run_program(step);
    EXPECT_EQ(run.exit_code, 0) << step[0] << " " << step[1] << ": " << run.out << run.err;
    if (run.exit_code != 0) return repacked;
  }
  fs::remove_all(tree);
  sign_files("signer", {repacked});
  return repacked;
}

}  // namespace kvx::test
