/*
 * Holds QWORD values in memory that can only be raised; a test clears writable to refuse raises
 * and reads writes to count the real ones.
 */
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "common/os_error.h"
#include "platform/registry.h"

namespace kvx::test {

// A registry key in memory that can be made read-only.
class FakeQwordKey final : public platform::QwordKey {
 public:
  std::uint64_t read_qword(std::string_view name) const override {
    const auto it = values.find(std::string(name));
    return it == values.end() ? 0 : it->second;
  }
  Status raise_qword(std::string_view name, std::uint64_t value) override {
    auto& stored = values[std::string(name)];
    // A value not above the stored one succeeds untouched, even when the key is read-only.
    if (stored >= value) return {};
    if (!writable) return fail(os_error_text(13));
    stored = value;
    ++writes;
    return {};
  }

  std::map<std::string, std::uint64_t> values;
  bool writable = true;
  int writes = 0;
};

}  // namespace kvx::test
