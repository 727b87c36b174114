/*
 * Scans UTF-8 text for a general-category Cf character, loading ICU only at the first non-ASCII
 * character.
 */
#include "unicode/format_character.h"

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

#include "unicode/icu.h"

namespace kvx::unicode {

bool has_format_character(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const Icu* functions = nullptr;
  for (std::size_t at = 0; at < text.size();) {
    UChar32 c = 0;
    // U8_NEXT moves at past the sequence, valid or not.
    U8_NEXT(bytes, at, text.size(), c);
    if (c < 0x80) continue;  // ASCII has no format character; an invalid sequence is negative
    // Without ICU, any non-ASCII character is reported as one.
    if (functions == nullptr && (functions = icu()) == nullptr) return true;
    if (functions->char_type(c) == U_FORMAT_CHAR) return true;
  }
  return false;
}

}  // namespace kvx::unicode
