#pragma once
// A shared library loaded at run time, for engines the agent uses only when it needs them.
#include <memory>

namespace kvx::platform {

class DynamicLibrary {
 public:
  virtual ~DynamicLibrary() = default;
  // The address of an exported symbol, or null.
  virtual void* symbol(const char* name) = 0;
};

}  // namespace kvx::platform
