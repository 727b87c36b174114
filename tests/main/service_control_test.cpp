/*
 * Tests service_control_handler, which maps each control code to a numeric answer. Codes 1 and 5
 * answer 0, set the stopping flag and send one Stop event. Code 4 answers 0 without an event. The
 * other codes tested answer 120.
 */
#include "main/service_control.h"

#include <gtest/gtest.h>

#include <variant>

namespace kvx::main_cmd {
namespace {

TEST(ServiceControlHandler, AnswersEachControlCode) {
  struct Case {
    std::uint32_t control;
    std::uint32_t answer;
    bool sends_stop;
  } cases[] = {
      {1, 0, true}, {5, 0, true}, {4, 0, false}, {13, 120, false}, {15, 120, false}, {2, 120, false}, {129, 120, false},
  };
  for (const auto& c : cases) {
    auto channel = service_cells::new_service_events();
    std::atomic<bool> stopping{false};
    EXPECT_EQ(service_control_handler(c.control, channel.sender, stopping), c.answer) << c.control;
    EXPECT_EQ(stopping.load(), c.sends_stop) << c.control;
    // A deadline of now polls without waiting, so an event is seen only if the handler already
    // sent it.
    const auto received = channel.receiver.receive_until(std::chrono::steady_clock::now());
    EXPECT_EQ(received.kind == service_cells::Received::Kind::Message, c.sends_stop) << c.control;
    if (c.sends_stop) {
      EXPECT_TRUE(std::holds_alternative<service_cells::Stop>(*received.event));
    }
  }
}

// With the receiver destroyed, sending has nowhere to go. Repeated stops still answer 0 and set
// the flag.
TEST(ServiceControlHandler, AStopAfterTheLoopIsGoneIsStillAnswered) {
  auto channel = service_cells::new_service_events();
  auto sender = channel.sender;
  { auto gone = std::move(channel.receiver); }
  std::atomic<bool> stopping{false};
  EXPECT_EQ(service_control_handler(1, sender, stopping), 0u);
  EXPECT_EQ(service_control_handler(1, sender, stopping), 0u);
  EXPECT_TRUE(stopping.load());
}

}  // namespace
}  // namespace kvx::main_cmd
