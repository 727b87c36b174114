#pragma once
// Small text helpers shared by every module.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvx {

// Decimal digits with an optional leading '+', fitting the given maximum; anything else is nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);
// The same for the 128-bit nanosecond figures.
std::optional<unsigned __int128> parse_unsigned_128(std::string_view text);

// Decimal digits of a 128-bit figure.
std::string decimal_text_128(unsigned __int128 value);

// The 16 bytes of a 128-bit figure, most significant first.
std::string big_endian_128(unsigned __int128 value);

// A double with a fixed count of decimals, the decimal nearest to its exact value, an exact half to
// the even neighbour (the form numbers take inside message texts).
std::string fixed_text(double value, int decimals);

// Removes leading and trailing ASCII white space.
std::string_view trim_ascii(std::string_view text);
// Removes leading and trailing characters of Unicode's White_Space property from UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Equal but for the case of ASCII letters.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Lower-case hexadecimal of bytes.
std::string hex_lower(std::string_view bytes);
// The bytes of lower-case hexadecimal; nothing for an odd length or any other character.
std::optional<std::string> bytes_of_hex_lower(std::string_view hex);

}  // namespace kvx

namespace kvx {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Appends the bytes with every invalid UTF-8 sequence replaced by U+FFFD.
void append_valid_utf8(std::string& out, std::string_view bytes);

// One valid UTF-8 sequence that is a control character: U+0000..U+001F or U+007F..U+009F.
bool is_control_character(std::string_view character);
// Whether the text holds a control character of that kind anywhere.
bool has_control_character(std::string_view text);

}  // namespace kvx

