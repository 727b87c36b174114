#pragma once
// Machine-scope protection: blobs sealed with a key derived from a root-only machine secret.
#include <filesystem>
#include <memory>

#include "platform/machine_protector.h"
#include "platform/random.h"

namespace kvx::platform::os {

// Where the platform layer keeps its machine state, outside the data folder.
inline constexpr const char* kPlatformStateRoot = "/var/lib/kestovane-platform";

// The secret is `root`/machine.secret; only protect creates it. The random source gives the
// secret and every blob's nonce and must outlive the protector.
std::unique_ptr<MachineProtector> make_machine_protector(const std::filesystem::path& root, Random& random);

}  // namespace kvx::platform::os
