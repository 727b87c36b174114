/*
 * Renders texts and durations for log lines: debug_quoted escapes byte by byte, and debug_duration
 * prints whole seconds with a trimmed nanosecond fraction.
 */
#include "common/debug_text.h"

#include <cstdio>

namespace kvx {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escape[12];
          std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escape;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_duration(Duration d) {
  std::string out = std::to_string(d.seconds);
  if (d.nanoseconds != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09u", static_cast<unsigned>(d.nanoseconds));
    std::string_view digits(fraction);
    // %09u pads the fraction to nine digits and the trailing zeros are cut, so 500000000 ns gives
    // ".5".
    out.append(digits.substr(0, digits.find_last_not_of('0') + 1));
  }
  out.push_back('s');
  return out;
}

}  // namespace kvx
