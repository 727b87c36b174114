#include "unicode/icu.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace kvx::unicode {
namespace {

// ICU is loaded at the first use, by the storage scan and enrollment alone, rather than at every
// start, where its libraries cost half a megabyte of resident memory. Its symbols carry the
// version suffix that its headers rename them to.
#define KVX_SYMBOL_TEXT(name) #name
#define KVX_ICU_SYMBOL(name) KVX_SYMBOL_TEXT(name)

std::atomic<const platform::LibraryLoader*> library_loader{nullptr};

template <class Function>
bool load(platform::DynamicLibrary& library, Function& function, const char* name) {
  function = reinterpret_cast<Function>(library.symbol(name));
  return function != nullptr;
}

}  // namespace

void use_library_loader(const platform::LibraryLoader& loader) { library_loader.store(&loader); }

const Icu* icu() {
  const platform::LibraryLoader* loader = library_loader.load();
  if (loader == nullptr) return nullptr;
  static std::once_flag once;
  static Icu functions;
  static const Icu* loaded = nullptr;
  static std::unique_ptr<platform::DynamicLibrary> library;
  std::call_once(once, [loader] {
    auto opened = loader->open(KVX_ICU_UC_PATH);
    if (!opened) return;
    library = std::move(*opened);
    const bool all = load(*library, functions.from_utf8, KVX_ICU_SYMBOL(u_strFromUTF8)) &&
                     load(*library, functions.to_lower, KVX_ICU_SYMBOL(u_strToLower)) &&
                     load(*library, functions.to_utf8, KVX_ICU_SYMBOL(u_strToUTF8)) &&
                     load(*library, functions.char_type, KVX_ICU_SYMBOL(u_charType));
    if (all) loaded = &functions;
  });
  return loaded;
}

}  // namespace kvx::unicode
