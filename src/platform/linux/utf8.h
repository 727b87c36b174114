#pragma once
// Linux hands out names and log texts as bytes; the agent's texts are UTF-8.
#include <string>
#include <string_view>

namespace kvx::platform::os {

// Appends the bytes with every invalid UTF-8 sequence replaced by U+FFFD.
void append_valid_utf8(std::string& out, std::string_view bytes);

}  // namespace kvx::platform::os
