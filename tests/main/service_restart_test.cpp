/*
 * Tests restart_service, which opens "kestovane.service" through a ServiceManager, stops it if it
 * is running, waits until it is stopped, starts it and waits until it is running. Waiting polls
 * the state with 100 ms sleeps for up to 30 s on a fake clock. FakeManager hands out FakeService
 * handles that share one FakeServiceState. That state scripts the state each query returns and
 * records every call, so each test checks the exact call sequence, the sleep count or the error
 * text.
 */
#include "main/service_restart.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "support/fake_clock.h"

namespace kvx::main_cmd {
namespace {

using namespace std::chrono_literals;

// A service whose states are scripted per query; the last state repeats.
struct FakeServiceState {
  // Each query takes the front entry and removes it only while more remain, so the last state
  // repeats forever.
  std::deque<Result<std::uint32_t>> states;
  std::vector<std::string> calls;
  bool fail_start = false;
};

class FakeService final : public platform::ServiceHandle {
 public:
  explicit FakeService(FakeServiceState& state) : state_(state) {}
  Result<std::uint32_t> query_state() override {
    state_.calls.push_back("query");
    auto state = state_.states.front();
    if (state_.states.size() > 1) state_.states.pop_front();
    return state;
  }
  // Stop records itself and then answers with the next scripted state, recorded as a query.
  Result<std::uint32_t> stop() override {
    state_.calls.push_back("stop");
    return query_state();
  }
  Status start() override {
    state_.calls.push_back("start");
    if (state_.fail_start) return fail("access denied");
    return {};
  }

 private:
  FakeServiceState& state_;
};

class FakeManager final : public platform::ServiceManager {
 public:
  Result<std::unique_ptr<platform::ServiceHandle>> open_service(std::string_view name) override {
    opened = std::string(name);
    if (!reachable) return fail("connect to the bus: No such file or directory (os error 2)");
    return std::unique_ptr<platform::ServiceHandle>(std::make_unique<FakeService>(state));
  }
  bool reachable = true;
  std::string opened;
  FakeServiceState state;
};

// Each sleep moves the fake clock; the polls are counted.
class FakeSleeper final : public platform::Sleeper {
 public:
  explicit FakeSleeper(test::FakeClock& clock) : clock_(clock) {}
  // Each sleep must be 100 ms and advances the clock, so the 30 s limits expire on the fake clock.
  void sleep(std::chrono::milliseconds length) override {
    EXPECT_EQ(length, 100ms);
    clock_.advance(length);
    ++sleeps;
  }
  int sleeps = 0;

 private:
  test::FakeClock& clock_;
};

class ServiceRestartTest : public ::testing::Test {
 protected:
  Status restart() { return restart_service(manager_, clock_, sleeper_); }
  // Replaces the scripted states but keeps calls, which build up across restarts within one test.
  void script(std::initializer_list<Result<std::uint32_t>> states) { manager_.state.states = states; }

  test::FakeClock clock_;
  FakeSleeper sleeper_{clock_};
  FakeManager manager_;
};

TEST_F(ServiceRestartTest, RunningServiceIsStoppedThenStarted) {
  // Trace: query 4 (running), stop answers 3, queries give 3 and then 1 (stopped), start, then
  // queries give 2 and then 4 (running).
  script({4u, 3u, 3u, 1u, 2u, 4u});
  ASSERT_TRUE(restart());
  EXPECT_EQ(manager_.opened, "kestovane.service");
  EXPECT_EQ(manager_.state.calls,
            (std::vector<std::string>{"query", "stop", "query", "query", "query", "start", "query", "query"}));
}

TEST_F(ServiceRestartTest, StoppedServiceIsOnlyStarted) {
  // The first two queries both give 1, so start is called with no wait, and 4 is reached on the
  // first query after it.
  script({1u, 1u, 4u});
  ASSERT_TRUE(restart());
  EXPECT_EQ(manager_.state.calls, (std::vector<std::string>{"query", "query", "start", "query"}));
  EXPECT_EQ(sleeper_.sleeps, 0);
}

TEST_F(ServiceRestartTest, StuckStopPendingTimesOutAfterThirtySeconds) {
  script({3u});
  EXPECT_EQ(restart().error(), "service restart: timed out waiting for service stop");
  // 300 sleeps of 100 ms make the 30 s. Stop is never sent, because the state is already 3 and not
  // running.
  EXPECT_EQ(sleeper_.sleeps, 300);
  EXPECT_EQ(std::count(manager_.state.calls.begin(), manager_.state.calls.end(), "stop"), 0);
}

TEST_F(ServiceRestartTest, StuckStartPendingTimesOutAfterThirtySeconds) {
  script({1u, 1u, 2u});
  EXPECT_EQ(restart().error(), "service restart: identity saved, but service did not reach Running");
  // After starting, state 2 repeats until the same 30 s limit runs out.
  EXPECT_EQ(sleeper_.sleeps, 300);
}

TEST_F(ServiceRestartTest, ManagerFailuresAreOneText) {
  manager_.reachable = false;
  // An unreachable manager, a failed query and a failed start all give this same text.
  EXPECT_EQ(restart().error(), "service restart: IO error in winapi call");
  manager_.reachable = true;
  script({fail("no such unit")});
  EXPECT_EQ(restart().error(), "service restart: IO error in winapi call");
  script({1u});
  manager_.state.fail_start = true;
  EXPECT_EQ(restart().error(), "service restart: IO error in winapi call");
}

TEST_F(ServiceRestartTest, UnknownStateIsInvalid) {
  script({0u});
  // An unknown state is refused on the first query, and also when it appears after stopping.
  EXPECT_EQ(restart().error(), "service restart: invalid service status value");
  script({4u, 8u});
  EXPECT_EQ(restart().error(), "service restart: invalid service status value");
}

}  // namespace
}  // namespace kvx::main_cmd
