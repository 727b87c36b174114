/*
 * Turns arbitrary bytes into valid UTF-8: ASCII runs are copied whole, each other lead byte is
 * checked by valid_sequence, and each byte that starts no valid sequence becomes U+FFFD.
 */
#include "platform/linux/utf8.h"

namespace kvx::platform::os {
namespace {

// Length of the valid UTF-8 sequence at the start of `text`, 0 when it is not valid.
std::size_t valid_sequence(std::string_view text) {
  // Callers must pass a non-empty view; append_valid_utf8 calls this only at a non-ASCII byte.
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
  // Lead bytes 0xc0 and 0xc1 fall through to rejection because they could only encode overlong
  // two-byte forms.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
    if (b0 == 0xe0) low = 0xa0;   // overlong
    if (b0 == 0xed) high = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
    if (b0 == 0xf0) low = 0x90;   // overlong
    if (b0 == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input counts as invalid.
  if (text.size() < length) return 0;
  const auto b1 = static_cast<unsigned char>(text[1]);
  if (b1 < low || b1 > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80 || b > 0xbf) return 0;
  }
  return length;
}

}  // namespace

void append_valid_utf8(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t ascii = 0;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    if (ascii > 0) {
      out.append(bytes.data(), ascii);
      bytes.remove_prefix(ascii);
      continue;
    }
    const auto n = valid_sequence(bytes);
    if (n == 0) {
      out.append("\xef\xbf\xbd");
      // Only one byte is skipped, so the truncated input e2 82 gives two replacement characters:
      // e2 fails, then 82 is not a lead byte.
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.data(), n);
      bytes.remove_prefix(n);
    }
  }
}

}  // namespace kvx::platform::os
