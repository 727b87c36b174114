#pragma once
// Results of every fallible operation: a value or a layered error text ("stage: cause").
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kvx {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Puts a stage in front of an error's text: "stage: cause".
inline std::unexpected<std::string> fail(std::string_view stage, std::string_view cause) {
  std::string text;
  text.reserve(stage.size() + 2 + cause.size());
  text.append(stage).append(": ").append(cause);
  return std::unexpected(std::move(text));
}

}  // namespace kvx
