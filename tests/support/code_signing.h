#pragma once
// Signs files with the code-signing test PKI (tests/fixtures/codesign) through scripts/sign-files,
// and makes the small Debian packages the package check reads.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kvx::test {

// One of the PKI's leaves: "signer" (the test build's organization), "other-org", "no-usage"
// (no codeSigning usage), "expired", "untrusted" (issued by a root the test build does not trust),
// "no-org" (no organization attribute). A Debian package (an ar archive) gets the _kvxsig member.
// Records a test failure when signing fails.
void sign_files(std::string_view leaf, const std::vector<std::filesystem::path>& files);

// The programs' appended form whatever the file holds (sign_files gives a package the member
// form); `options` go to `openssl cms -sign`. Records a test failure when signing fails.
void append_signature(std::string_view leaf, const std::filesystem::path& file,
                      const std::vector<std::string>& options = {});

// scripts/sign-files, for tests that run it themselves.
std::filesystem::path sign_files_script();

// The 60-byte header of an ar member of `size` bytes; its data follows, padded to an even length.
std::string ar_member_header(std::string_view name, std::uint64_t size);
// A header, the data and its padding.
std::string ar_member(std::string_view name, std::string_view data);
// An unsigned Debian package: the ar magic, "debian-binary", then `data` as the data member.
std::string unsigned_package(std::string_view data);
// An unsigned Debian package of the agent's name, empty but for its control file, that says it is
// of `version` (built with dpkg-deb). Records a test failure when the build fails.
std::string versioned_package(std::string_view version);

}  // namespace kvx::test
