/*
 * Checks the recent-findings store: its twelve-character lowercase hex prefix, the ids it hands
 * out, its 256-entry ring, and that the prefix depends on the clock when the store is made.
 */
#include "observe/recent_findings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_clock.h"

namespace kvx::observe {
namespace {

TEST(RecentFindings, IdsCarryTheStorePrefixAndCountFromOne) {
  test::FakeClock clock;
  auto store = new_recent_findings(256, clock, 4242);
  // No std::regex: g++ 12 warns inside it under the sanitizers.
  const auto& prefix = store->data.prefix;
  ASSERT_EQ(prefix.size(), 12u);
  ASSERT_TRUE(std::all_of(prefix.begin(), prefix.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  // An id is "f", the prefix, a hyphen and a count that starts at 1, so the first push gives
  // f<prefix>-1.
  EXPECT_EQ(push_recent_finding(store->data, "memory_growth"), "f" + store->data.prefix + "-1");
  EXPECT_EQ(push_recent_finding(store->data, "cpu_load_anomaly"), "f" + store->data.prefix + "-2");
  EXPECT_EQ(store->data.entries.back().code, "cpu_load_anomaly");
}

TEST(RecentFindings, RingKeepsTheNewest256) {
  test::FakeClock clock;
  auto store = new_recent_findings(256, clock, 1);
  // 257 pushes into 256 slots drop the first entry, so the oldest left is number 2 and the newest
  // is 257.
  for (int i = 0; i < 257; ++i) push_recent_finding(store->data, "overheating");
  ASSERT_EQ(store->data.entries.size(), 256u);
  EXPECT_EQ(store->data.entries.front().id, "f" + store->data.prefix + "-2");
  EXPECT_EQ(store->data.entries.back().id, "f" + store->data.prefix + "-257");
}

TEST(RecentFindings, StoresMadeAtDifferentTimesHaveDifferentPrefixes) {
  test::FakeClock clock;
  auto first = new_recent_findings(256, clock, 7);
  clock.advance(std::chrono::nanoseconds(100));  // the system time counts in 100 ns units
  // The third argument matches the first store's, so only the clock's step can make the prefixes
  // differ.
  auto second = new_recent_findings(256, clock, 7);
  EXPECT_NE(first->data.prefix, second->data.prefix);
}

}  // namespace
}  // namespace kvx::observe
