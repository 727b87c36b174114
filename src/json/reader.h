#pragma once
// Reading JSON the agent is given. nlohmann reads it, but silently skips a leading byte-order
// mark and stops at a NUL byte as if the input ended there; neither is part of a JSON text (a NUL
// inside a string must be escaped), so such input is refused here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kvx::json {

// The parsed value, or a discarded value when the text is not one JSON value.
inline nlohmann::json parse_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, false);
}

// A JSON integer (no fraction or exponent) that is not negative, or nothing. The parser gives such
// numbers as unsigned; values built in code may hold them as signed.
inline std::optional<std::uint64_t> unsigned_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// Server answers are untrusted: whatever later walks them must not recurse without bound.
inline constexpr std::size_t kMaxUntrustedDepth = 64;

// The deepest nesting of arrays and objects in a text, counted without recursion; brackets inside
// strings do not count.
inline std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// As parse_text, and a text nested deeper than kMaxUntrustedDepth levels is not a value either.
inline nlohmann::json parse_untrusted_text(std::string_view text) {
  if (nesting_depth(text) > kMaxUntrustedDepth) return nlohmann::json(nlohmann::json::value_t::discarded);
  return parse_text(text);
}

}  // namespace kvx::json
