#pragma once
// Unicode format characters (general category Cf) in UTF-8 text.
#include <string_view>

namespace kvx::unicode {

// Whether the text holds a format character: an invisible one that steers how the text around it
// shows, as U+202E, which reverses the rest of a terminal line, does. Invalid UTF-8 holds none.
// Without ICU every character outside ASCII counts, since none can be cleared.
bool has_format_character(std::string_view text);

}  // namespace kvx::unicode
