#pragma once
// Debug renderings of results in log lines: quoted texts and durations.
#include <string>
#include <string_view>

#include "common/duration.h"

namespace kvx {

// The text in double quotes; the quote, the backslash and control characters escaped
// (\", \\, \n, \r, \t, \0, else \u{hex}).
std::string debug_quoted(std::string_view text);

// Whole seconds, the fraction to nanoseconds without trailing zeros when there is one, then "s":
// 30s, 37.5s, 3612.000000001s.
std::string debug_duration(Duration d);

}  // namespace kvx
