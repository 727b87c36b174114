#pragma once
// ICU's functions for this module, loaded at their first use.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "platform/dynamic_library.h"

namespace kvx::unicode {

struct Icu {
  decltype(&u_strFromUTF8) from_utf8;
  decltype(&u_strToLower) to_lower;
  decltype(&u_strToUTF8) to_utf8;
  decltype(&u_charType) char_type;
};

// What opens ICU, set once at start; until then ICU counts as missing.
void use_library_loader(const platform::LibraryLoader& loader);

// The loaded functions, or null when ICU cannot be loaded.
const Icu* icu();

}  // namespace kvx::unicode
