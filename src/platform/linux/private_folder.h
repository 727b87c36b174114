#pragma once
// The platform layer's own folders (its state root, the key folder, the registry): for the
// agent's user alone.
#include <expected>
#include <filesystem>

namespace kvx::platform::os {

// Makes a folder private at each use: created with mode 0700 when missing and `create` is set
// (its parent must exist), given mode 0700 when it has another, and refused (EACCES) when another
// user owns it, who could otherwise swap what is inside. A link in its place is refused (ELOOP or
// ENOTDIR). Fails with an errno value.
std::expected<void, int> make_folder_private(const std::filesystem::path& folder, bool create);

}  // namespace kvx::platform::os
