#pragma once
// The registry as a file store: one folder per key below a root, one "<value name>.qword" file
// of exactly 8 little-endian bytes per value, folders 0700 and files 0600.
#include <filesystem>
#include <memory>

#include "platform/registry.h"

namespace kvx::platform::os {

inline constexpr const char* kRegistryRoot = "/var/lib/kestovane-platform/registry";
// The key of the consent revision floors, HKLM SOFTWARE\Kestovane\Consent.
inline constexpr const char* kConsentKeyPath = "HKLM/SOFTWARE/Kestovane/Consent";

std::shared_ptr<QwordKey> open_qword_key(const std::filesystem::path& registry_root,
                                         const std::filesystem::path& key_path);

}  // namespace kvx::platform::os
