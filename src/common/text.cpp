/*
 * Parses and prints unsigned decimal figures up to 128 bits, writes 128-bit values as big-endian
 * bytes and doubles with a fixed count of decimals, trims ASCII or Unicode white space, compares
 * ASCII case-insensitively, converts bytes to and from lower-case hex, and checks, repairs and
 * scans UTF-8. Both number parsers share one digit loop that checks for overflow against a maximum
 * the caller gives. is_valid_utf8 and append_valid_utf8 both walk the text with valid_sequence,
 * one sequence at a time. No function keeps state between calls.
 */
#include "common/text.h"

#include <algorithm>

#include <cstdio>

namespace kvx {
namespace {

template <class Unsigned>
std::optional<Unsigned> parse_digits(std::string_view text, Unsigned max) {
  // Only one '+' is stripped, so "+" alone and "++5" are rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  Unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<Unsigned>(c - '0');
    // The check runs before multiplying, so value * 10 + digit never passes max. With max 255 and
    // value 25, digit 5 passes ((255-5)/10 = 25) and gives 255, while digit 6 fails ((255-6)/10 =
    // 24) because 256 would not fit.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  return parse_digits<std::uint64_t>(text, max);
}

std::optional<unsigned __int128> parse_unsigned_128(std::string_view text) {
  // With all bits set as the maximum, any digit string whose value fits in 128 bits is accepted.
  return parse_digits<unsigned __int128>(text, ~static_cast<unsigned __int128>(0));
}

std::string decimal_text_128(unsigned __int128 value) {
  // 2^128-1 has 39 digits, so 40 bytes hold any value, filled from the back.
  char digits[40];
  std::size_t at = sizeof digits;
  // A do-while, so zero still yields "0"; 305 writes '5', '0', '3' backwards and returns "305".
  do {
    digits[--at] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(digits + at, sizeof digits - at);
}

std::string big_endian_128(unsigned __int128 value) {
  std::string bytes(16, '\0');
  // Byte i, counted from the low end, lands at index 15-i: 0x0102 gives fourteen zero bytes, then
  // 0x01 and 0x02.
  for (int i = 0; i < 16; ++i) bytes[15 - i] = static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i)));
  return bytes;
}

std::string fixed_text(double value, int decimals) {
  // glibc's printf rounds the exact binary value, ties to even.
  char buffer[400];
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  if (n < 0) return {};
  // snprintf returns the full length it wanted. When that reaches the buffer size, only the 399
  // characters actually written are kept. An encoding error gives an empty string.
  return std::string(buffer, static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n) : sizeof buffer - 1);
}

namespace {

// The characters of Unicode's White_Space property, as UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// The byte length of the first matching entry, or 0 when the text does not start with white space.
std::size_t white_space_prefix(std::string_view text) {
  for (const auto space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view text) {
  for (const auto space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

// Strips one whole character at a time from each end until neither end matches, so mixed ASCII and
// multi-byte spaces all go; all-space text becomes empty.
std::string_view trim_white_space(std::string_view text) {
  while (const auto n = white_space_prefix(text)) text.remove_prefix(n);
  while (const auto n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Only A-Z fold: the locale's tolower could fold other bytes too.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Sizes are compared first because this form of std::equal reads as many bytes of b as a holds.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  // Empty or all-blank text trims to empty. For "  ab \n", first is 2 and last is 3, giving "ab".
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading each byte as unsigned char keeps high bytes from indexing below the table: 0xa7 gives
  // "a7".
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::optional<std::string> bytes_of_hex_lower(std::string_view hex) {
  // An odd length or any upper-case digit gives nothing; empty input gives an empty string.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    int nibble = 0;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // Each pair builds one byte. For "a7", i=0 sets 0x0a, then i=1 shifts it to 0xa0 and adds 7,
    // giving 0xa7.
    bytes[i / 2] = static_cast<char>(bytes[i / 2] << 4 | nibble);
  }
  return bytes;
}

}  // namespace kvx

namespace kvx {
namespace {

// Length of the valid UTF-8 sequence at the start of `text` (not empty), 0 when it is not valid:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t valid_sequence(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
  // C0 and C1 leads could only encode overlong forms, and 80..BF are continuation bytes, so both
  // fall to the final else.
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
  // Checked before any byte past the first is read, so a sequence cut short by the end of the text
  // fails here.
  if (text.size() < length) return 0;
  const auto b1 = static_cast<unsigned char>(text[1]);
  // Only the second byte has narrowed bounds: E0 9F 80 (an overlong U+07C0) and ED A0 80 (the
  // surrogate U+D800) fail here.
  if (b1 < low || b1 > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80 || b > 0xbf) return 0;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto n = valid_sequence(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

void append_valid_utf8(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t ascii = 0;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    // Each run of ASCII bytes is copied in a single append.
    if (ascii > 0) {
      out.append(bytes.data(), ascii);
      bytes.remove_prefix(ascii);
      continue;
    }
    const auto n = valid_sequence(bytes);
    // Only the first byte of a bad sequence is replaced, so the next byte is judged afresh: E2 28
    // at the end of the text becomes U+FFFD followed by "(".
    if (n == 0) {
      out.append("\xef\xbf\xbd");
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.data(), n);
      bytes.remove_prefix(n);
    }
  }
}

bool is_control_character(std::string_view character) {
  // This reads the first byte, so the argument must not be empty.
  const auto lead = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) return lead < 0x20 || lead == 0x7F;
  // U+0080..U+009F are C2 80..C2 9F.
  return character.size() == 2 && lead == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0;
}

bool has_control_character(std::string_view text) {
  // A byte scan needs no decoding for valid UTF-8, because bytes below 0x80 and the lead byte C2
  // never occur inside another character.
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // The test at + 1 < size keeps the read of the next byte inside the text.
    if (byte == 0xC2 && at + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[at + 1]);
      if (next >= 0x80 && next < 0xA0) return true;
    }
  }
  return false;
}

}  // namespace kvx
