#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "platform/random.h"

namespace kvx::test {

// Scripted bytes first, then a counting sequence; a set failure text makes every fill fail.
class FakeRandom final : public platform::Random {
 public:
  Status fill(std::span<std::uint8_t> out) override {
    if (!failure.empty()) return fail(failure);
    for (auto& byte : out) {
      if (!scripted.empty()) {
        byte = scripted.front();
        scripted.pop_front();
      } else {
        byte = next_++;
      }
    }
    return {};
  }
  void script(std::string_view bytes) { scripted.insert(scripted.end(), bytes.begin(), bytes.end()); }

  std::deque<std::uint8_t> scripted;
  std::string failure;

 private:
  std::uint8_t next_ = 1;
};

}  // namespace kvx::test
