#pragma once
// Waiting for an effect inside the container, looking every quarter second.
#include <chrono>
#include <thread>

namespace kvx::test {

template <class F>
bool eventually(F condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return condition();
}

}  // namespace kvx::test
