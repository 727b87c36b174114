#pragma once
// Debian's order of package versions: [epoch:]upstream[-revision], the epoch compared as a number,
// then the upstream version and the revision, each in runs of non-digits (letters before other
// characters, "~" before anything, even the end) and of digits compared as numbers.
#include <compare>
#include <string_view>

namespace kvx::platform::os {

std::strong_ordering compare_debian_versions(std::string_view a, std::string_view b);

}  // namespace kvx::platform::os
