#pragma once
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace kvx::versions {

// True when one of the entries carries exactly this name; entries without a name are passed over.
// Each entry exposes its optional name through `name_of`.
template <class Range, class NameOf>
bool contains_name(const Range& entries, std::string_view name, NameOf name_of) {
  return std::any_of(std::begin(entries), std::end(entries), [&](const auto& entry) {
    const std::optional<std::string>& entry_name = name_of(entry);
    return entry_name && *entry_name == name;
  });
}

}  // namespace kvx::versions
