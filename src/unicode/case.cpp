#include "unicode/case.h"

#include <unicode/ustring.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "platform/linux/dynamic_library.h"

namespace kvx::unicode {
namespace {

// ICU is loaded at the first use, by the storage scan alone, rather than at every start, where its
// libraries cost half a megabyte of resident memory. Its symbols carry the version suffix that
// its headers rename them to.
#define KVX_SYMBOL_TEXT(name) #name
#define KVX_ICU_SYMBOL(name) KVX_SYMBOL_TEXT(name)

struct Icu {
  decltype(&u_strFromUTF8) from_utf8;
  decltype(&u_strToLower) to_lower;
  decltype(&u_strToUTF8) to_utf8;
};

// The loaded functions, or null when ICU cannot be loaded.
const Icu* icu() {
  static std::once_flag once;
  static Icu functions;
  static const Icu* loaded = nullptr;
  static std::unique_ptr<platform::DynamicLibrary> library;
  std::call_once(once, [] {
    auto opened = platform::os::open_dynamic_library(KVX_ICU_UC_PATH);
    if (!opened) return;
    library = std::move(*opened);
    functions.from_utf8 = reinterpret_cast<decltype(&u_strFromUTF8)>(library->symbol(KVX_ICU_SYMBOL(u_strFromUTF8)));
    functions.to_lower = reinterpret_cast<decltype(&u_strToLower)>(library->symbol(KVX_ICU_SYMBOL(u_strToLower)));
    functions.to_utf8 = reinterpret_cast<decltype(&u_strToUTF8)>(library->symbol(KVX_ICU_SYMBOL(u_strToUTF8)));
    if (functions.from_utf8 != nullptr && functions.to_lower != nullptr && functions.to_utf8 != nullptr) {
      loaded = &functions;
    }
  });
  return loaded;
}

// Runs an ICU conversion into a buffer, growing it once to the size ICU asks for.
template <class Char, class Convert>
std::vector<Char> convert(std::size_t guess, Convert&& run) {
  std::vector<Char> out(guess + 1);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = run(out.data(), static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length) + 1, Char{});
    status = U_ZERO_ERROR;
    length = run(out.data(), static_cast<int32_t>(out.size()), &status);
  }
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::string valid;
  append_valid_utf8(valid, text);
  const Icu* functions = icu();
  if (functions == nullptr) {
    // Without ICU only ASCII letters change case.
    for (char& c : valid) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return valid;
  }
  const auto utf16 = convert<UChar>(valid.size(), [&](UChar* out, int32_t capacity, UErrorCode* status) {
    int32_t length = 0;
    functions->from_utf8(out, capacity, &length, valid.data(), static_cast<int32_t>(valid.size()), status);
    return length;
  });
  const auto lower = convert<UChar>(utf16.size(), [&](UChar* out, int32_t capacity, UErrorCode* status) {
    return functions->to_lower(out, capacity, utf16.data(), static_cast<int32_t>(utf16.size()), "", status);
  });
  const auto utf8 = convert<char>(lower.size() * 3, [&](char* out, int32_t capacity, UErrorCode* status) {
    int32_t length = 0;
    functions->to_utf8(out, capacity, &length, lower.data(), static_cast<int32_t>(lower.size()), status);
    return length;
  });
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace kvx::unicode
