#pragma once
// Reading JSON the agent is given. nlohmann reads it, but silently skips a leading byte-order
// mark and stops at a NUL byte as if the input ended there; neither is part of a JSON text (a NUL
// inside a string must be escaped), so such input is refused here.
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

}  // namespace kvx::json
