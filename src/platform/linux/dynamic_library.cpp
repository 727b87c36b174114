/*
 * Loads shared libraries with dlopen and serves symbol lookups through the owned handle. A
 * relative path is refused before the loader searches anything.
 */
#include "platform/linux/dynamic_library.h"

#include <dlfcn.h>

namespace kvx::platform::os {
namespace {

class LoadedLibrary final : public DynamicLibrary {
 public:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  ~LoadedLibrary() override { ::dlclose(handle_); }
  void* symbol(const char* name) override { return ::dlsym(handle_, name); }

 private:
  void* handle_;
};

class SystemLibraryLoader final : public LibraryLoader {
 public:
  Result<std::unique_ptr<DynamicLibrary>> open(const std::filesystem::path& path) const override {
    if (!path.is_absolute()) return fail(path.string() + ": not an absolute path");
    // RTLD_NOW binds every symbol at load time, RTLD_LOCAL keeps this library's symbols out of the
    // resolution of libraries loaded later, and RTLD_NODELETE keeps it mapped after dlclose, so
    // the destructor only drops the handle.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
      // dlerror holds the loader's text for this failure, when it has one.
      const char* text = ::dlerror();
      return fail(text != nullptr ? text : path.string() + ": cannot be loaded");
    }
    return std::make_unique<LoadedLibrary>(handle);
  }
};

}  // namespace

const LibraryLoader& system_library_loader() {
  static const SystemLibraryLoader loader;
  return loader;
}

}  // namespace kvx::platform::os
