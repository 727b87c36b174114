#pragma once
// Unicode case operations on UTF-8 text.
#include <string>
#include <string_view>

namespace kvx::unicode {

// Full Unicode lower-casing (one character may become several, as U+0130 does), locale
// independent. Invalid UTF-8 becomes U+FFFD first.
std::string lower_case(std::string_view text);

}  // namespace kvx::unicode
