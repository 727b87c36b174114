#pragma once
// Releases made from a built package without building it again: the conffile a release changes,
// the dependency it adds, the version it carries.
#include <filesystem>
#include <string>

namespace kvx::test {

// Unpacks the package, runs `change` (a shell script; $1 is the unpacked tree, its control files in
// $1/DEBIAN) on it, packs it as `version` and signs it with the test PKI's signer, as a release is.
// Returns the new package, kestovane-agent_<version>_amd64.deb in a folder of that version's
// below `folder`; records a test failure when a step fails.
std::filesystem::path repacked_release(const std::filesystem::path& package, const std::string& version,
                                       const std::string& change, const std::filesystem::path& folder);

}  // namespace kvx::test
