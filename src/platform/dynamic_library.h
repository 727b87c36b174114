#pragma once
// Shared libraries loaded at run time, for engines the agent uses only when it needs them.
#include <filesystem>
#include <memory>

#include "common/result.h"

namespace kvx::platform {

class DynamicLibrary {
 public:
  virtual ~DynamicLibrary() = default;
  // The address of an exported symbol, or null.
  virtual void* symbol(const char* name) = 0;
};

class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  // Loads the library at an absolute path, resolving every symbol now. It stays mapped until the
  // process ends: an engine's threads and static state may outlive our handles. The error is the
  // loader's own text.
  virtual Result<std::unique_ptr<DynamicLibrary>> open(const std::filesystem::path& path) const = 0;
};

}  // namespace kvx::platform
