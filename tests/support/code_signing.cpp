#include "support/code_signing.h"

#include <gtest/gtest.h>

#include <string>

#include "support/program.h"

namespace kvx::test {

namespace fs = std::filesystem;

fs::path sign_files_script() { return KVX_SIGN_FILES_SCRIPT; }

void sign_files(std::string_view leaf, const std::vector<fs::path>& files) {
  const fs::path pki = fs::path(KVX_TEST_FIXTURES) / "codesign";
  std::vector<std::string> argv{sign_files_script().string(), (pki / (std::string(leaf) + ".key")).string(),
                                (pki / (std::string(leaf) + ".crt")).string()};
  for (const auto& file : files) argv.push_back(file.string());
  const auto run = run_program(argv);
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

}  // namespace kvx::test
