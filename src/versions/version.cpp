/*
 * Parses and prints three-part numeric versions and checks free-form version labels, using its own
 * ASCII-only character tests.
 */
#include "versions/version.h"

namespace kvx::versions {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool parse_piece(std::string_view piece, std::uint32_t& out) {
  // At most six digits keep the value below 1 000 000, so value * 10 + digit can never overflow 32
  // bits.
  if (piece.empty() || piece.size() > 6) return false;
  std::uint32_t value = 0;
  for (char c : piece) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::string Version::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

Result<Version> parse_version(std::string_view text) {
  Version v;
  std::uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.', start);
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return fail("invalid version");
    const auto piece = text.substr(start, last ? std::string_view::npos : dot - start);
    if (!parse_piece(piece, *parts[i])) return fail("invalid version");
    start = dot + 1;
  }
  return v;
}

bool valid_version_text(std::string_view text) {
  if (text.empty() || text.size() > 32 || !is_alnum(text.front())) return false;
  for (char c : text) {
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace kvx::versions
