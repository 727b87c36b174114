#pragma once
// Allocation-free scanning of /proc and /sys texts.
#include <charconv>
#include <cstdint>
#include <string_view>

namespace kvx::platform::os {

// The next blank-separated word, consumed from the text; empty at the end.
inline std::string_view next_word(std::string_view& text) {
  const auto start = text.find_first_not_of(" \t\n");
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  const auto end = text.find_first_of(" \t\n");
  const auto word = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return word;
}

// The next word as an unsigned decimal number; false when it is missing or not a number.
inline bool next_unsigned(std::string_view& text, std::uint64_t& value) {
  const auto word = next_word(text);
  if (word.empty()) return false;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc{} && end == word.data() + word.size();
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace kvx::platform::os
