#pragma once
// Signs files with the code-signing test PKI (tests/fixtures/codesign) through scripts/sign-files.
#include <filesystem>
#include <string_view>
#include <vector>

namespace kvx::test {

// One of the PKI's leaves: "signer" (the test build's organization), "other-org", "no-usage"
// (no codeSigning usage), "expired", "untrusted" (issued by a root the test build does not trust).
// Records a test failure when signing fails.
void sign_files(std::string_view leaf, const std::vector<std::filesystem::path>& files);

// scripts/sign-files, for tests that run it themselves.
std::filesystem::path sign_files_script();

}  // namespace kvx::test
