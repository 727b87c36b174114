#include "service_cells/service_events.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kvx::service_cells {
namespace {

using std::chrono::steady_clock;
using Kind = Received::Kind;

ConsentDecision telemetry_grant(std::string version) {
  return ConsentDecision{std::move(version), consent_store::ConsentScope::Telemetry, true};
}

TEST(ServiceEvents, MessagesArriveInOrderBeforeTheDeadline) {
  auto channel = new_service_events();
  ASSERT_TRUE(channel.sender.send(telemetry_grant("1")));
  ASSERT_TRUE(channel.sender.send(Stop{}));
  auto first = channel.receiver.receive_until(steady_clock::now());
  ASSERT_EQ(first.kind, Kind::Message);
  EXPECT_EQ(std::get<ConsentDecision>(*first.event), telemetry_grant("1"));
  auto second = channel.receiver.receive_until(steady_clock::now());
  ASSERT_EQ(second.kind, Kind::Message);
  EXPECT_TRUE(std::holds_alternative<Stop>(*second.event));
}

TEST(ServiceEvents, PassedDeadlineReturnsAtOnce) {
  auto channel = new_service_events();
  EXPECT_EQ(channel.receiver.receive_until(steady_clock::now() - std::chrono::hours(1)).kind, Kind::DeadlineReached);
  EXPECT_EQ(channel.receiver.receive_until(steady_clock::time_point{}).kind, Kind::DeadlineReached);
}

TEST(ServiceEvents, AllSendersGoneOnlyAfterTheirMessagesAreTaken) {
  auto channel = new_service_events();
  {
    ServiceEventSender copy = channel.sender;
    ServiceEventSender moved = std::move(channel.sender);
    ASSERT_TRUE(copy.send(Stop{}));
  }
  const auto far = steady_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(channel.receiver.receive_until(far).kind, Kind::Message);
  EXPECT_EQ(channel.receiver.receive_until(far).kind, Kind::AllSendersGone);
}

TEST(ServiceEvents, SendFailsOnceTheReceiverIsGone) {
  auto channel = new_service_events();
  ServiceEventSender sender = channel.sender;
  { ServiceEventReceiver gone = std::move(channel.receiver); }
  EXPECT_FALSE(sender.send(Stop{}));
}

TEST(ServiceEvents, WaitingReceiverWakesForASendFromAnotherThread) {
  auto channel = new_service_events();
  std::thread pipe([sender = channel.sender] { sender.send(Stop{}); });
  auto received = channel.receiver.receive_until(steady_clock::now() + std::chrono::hours(1));
  pipe.join();
  EXPECT_EQ(received.kind, Kind::Message);
}

TEST(ServiceEvents, WaitingReceiverWakesWhenTheLastSenderGoes) {
  auto channel = new_service_events();
  std::thread owner([sender = std::move(channel.sender)]() mutable { ServiceEventSender dropped = std::move(sender); });
  auto received = channel.receiver.receive_until(steady_clock::now() + std::chrono::hours(1));
  owner.join();
  EXPECT_EQ(received.kind, Kind::AllSendersGone);
}

TEST(ServiceEvents, ManySendersLoseNothing) {
  auto channel = new_service_events();
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([sender = channel.sender, t] {
      for (int i = 0; i < kEach; ++i) sender.send(telemetry_grant(std::to_string(t)));
    });
  }
  { ServiceEventSender last = std::move(channel.sender); }
  int count = 0;
  while (channel.receiver.receive_until(steady_clock::now() + std::chrono::hours(1)).kind == Kind::Message) ++count;
  for (auto& thread : senders) thread.join();
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
}  // namespace kvx::service_cells
