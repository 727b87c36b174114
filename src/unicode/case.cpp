/*
 * Lower-cases UTF-8 text with ICU when it loads, and otherwise changes ASCII letters only. The ICU
 * path goes from UTF-8 to UTF-16, lowers that, and converts back, each step through convert: a
 * guessed buffer first, then one retry at the length ICU reported on overflow.
 */
#include "unicode/case.h"

#include <vector>

#include "common/text.h"
#include "unicode/icu.h"

namespace kvx::unicode {
namespace {

// Runs an ICU conversion into a buffer, growing it once to the size ICU asks for.
template <class Char, class Convert>
std::vector<Char> convert(std::size_t guess, Convert&& run) {
  // One more than the guess: an empty input still gets a buffer, and a result of exactly the
  // guessed length keeps room for the terminator.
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
  // Lowering can lengthen text, as U+0130 becomes two characters; the overflow retry covers that.
  const auto lower = convert<UChar>(utf16.size(), [&](UChar* out, int32_t capacity, UErrorCode* status) {
    return functions->to_lower(out, capacity, utf16.data(), static_cast<int32_t>(utf16.size()), "", status);
  });
  // At most three UTF-8 bytes are needed per UTF-16 unit, so this guess is enough.
  const auto utf8 = convert<char>(lower.size() * 3, [&](char* out, int32_t capacity, UErrorCode* status) {
    int32_t length = 0;
    functions->to_utf8(out, capacity, &length, lower.data(), static_cast<int32_t>(lower.size()), status);
    return length;
  });
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace kvx::unicode
