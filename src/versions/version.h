#pragma once
// Dotted versions and free-form version labels.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kvx::versions {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  auto operator<=>(const Version&) const = default;
  std::string text() const;
};

// Exactly three dot-separated pieces of 1 to 6 ASCII digits; else "invalid version".
Result<Version> parse_version(std::string_view text);

// 1 to 32 bytes, first an ASCII letter or digit, then letters, digits, '+', '-' or '.'.
bool valid_version_text(std::string_view text);

}  // namespace kvx::versions
