#pragma once
// The file tree on openat, statx and readdir.
#include <memory>

#include "platform/file_tree.h"

namespace kvx::platform::os {

std::unique_ptr<FileTree> make_file_tree();

}  // namespace kvx::platform::os
