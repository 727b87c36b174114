/*
 * Tests the service event channel. Senders can be copied, moved and handed to other threads, and
 * they push Stop and consent decisions to one receiver that waits until a deadline. Pending
 * decisions keep one slot per scope, holding the latest, in the order the scopes first arrived,
 * and a pending Stop comes out before them. Receiving reports a message, a passed deadline, or
 * that every sender is gone; the last comes only after queued messages are taken. Sending fails
 * once the receiver is destroyed.
 */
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

ConsentDecision decision(consent_store::ConsentScope scope, bool granted, std::string version) {
  return ConsentDecision{std::move(version), scope, granted};
}

// A deadline of now means nothing is waited for: once the queue is empty, receive_until returns a
// kind other than Message and the loop ends.
std::vector<ServiceEvent> taken_now(ServiceEventReceiver& receiver) {
  std::vector<ServiceEvent> events;
  for (;;) {
    auto received = receiver.receive_until(steady_clock::now());
    if (received.kind != Kind::Message) return events;
    events.push_back(*received.event);
  }
}

// A flood of decisions keeps one per scope, the latest, in the order the scopes first came; a Stop
// goes before them all.
TEST(ServiceEvents, OneDecisionPerScopeTheLatestAndStopFirst) {
  using consent_store::ConsentScope;
  auto channel = new_service_events();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(channel.sender.send(decision(ConsentScope::Telemetry, false, std::to_string(i))));
    if (i == 10) {
      ASSERT_TRUE(channel.sender.send(decision(ConsentScope::NetworkProbe, false, "probe")));
    }
  }
  ASSERT_TRUE(channel.sender.send(decision(ConsentScope::Telemetry, true, "root")));
  ASSERT_TRUE(channel.sender.send(Stop{}));
  ASSERT_TRUE(channel.sender.send(Stop{}));
  // The 1,001 Telemetry decisions fold into the last one, "root", which keeps Telemetry's first
  // place ahead of NetworkProbe. The two Stops come out as one, before both decisions.
  const std::vector<ServiceEvent> expected = {Stop{}, decision(ConsentScope::Telemetry, true, "root"),
                                              decision(ConsentScope::NetworkProbe, false, "probe")};
  EXPECT_EQ(taken_now(channel.receiver), expected);

  ASSERT_TRUE(channel.sender.send(telemetry_grant("1")));
  ASSERT_TRUE(channel.sender.send(decision(ConsentScope::CollectiveLearning, true, "2")));
  // take_decisions gives the pending decisions in scope arrival order and leaves nothing behind,
  // as the empty drain after it shows.
  EXPECT_EQ(channel.receiver.take_decisions(),
            (std::vector<ConsentDecision>{telemetry_grant("1"), decision(ConsentScope::CollectiveLearning, true, "2")}));
  EXPECT_TRUE(taken_now(channel.receiver).empty());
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
    // The moved-from sender left in channel must not count as a sender, or AllSendersGone below
    // would never come.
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
  // channel.sender stays alive in this thread, so only the send can end the wait.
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

TEST(ServiceEvents, ManySendersLeaveTheLastDecisionSent) {
  auto channel = new_service_events();
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([sender = channel.sender, t] {
      for (int i = 0; i < kEach; ++i) sender.send(telemetry_grant(std::to_string(t)));
    });
  }
  for (auto& thread : senders) thread.join();
  channel.sender.send(telemetry_grant("last"));
  { ServiceEventSender last = std::move(channel.sender); }
  const auto far = steady_clock::now() + std::chrono::hours(1);
  auto received = channel.receiver.receive_until(far);
  ASSERT_EQ(received.kind, Kind::Message);
  // Every decision is a Telemetry grant sharing one slot, so only the one sent after all threads
  // joined remains.
  EXPECT_EQ(std::get<ConsentDecision>(*received.event), telemetry_grant("last"));
  EXPECT_EQ(channel.receiver.receive_until(far).kind, Kind::AllSendersGone);
}

}  // namespace
}  // namespace kvx::service_cells
