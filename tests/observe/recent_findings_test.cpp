#include "observe/recent_findings.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/fake_clock.h"

namespace kvx::observe {
namespace {

TEST(RecentFindings, IdsCarryTheStorePrefixAndCountFromOne) {
  test::FakeClock clock;
  auto store = new_recent_findings(256, clock, 4242);
  ASSERT_TRUE(std::regex_match(store->data.prefix, std::regex("[0-9a-f]{12}")));
  EXPECT_EQ(push_recent_finding(store->data, "memory_growth"), "f" + store->data.prefix + "-1");
  EXPECT_EQ(push_recent_finding(store->data, "cpu_load_anomaly"), "f" + store->data.prefix + "-2");
  EXPECT_EQ(store->data.entries.back().code, "cpu_load_anomaly");
}

TEST(RecentFindings, RingKeepsTheNewest256) {
  test::FakeClock clock;
  auto store = new_recent_findings(256, clock, 1);
  for (int i = 0; i < 257; ++i) push_recent_finding(store->data, "overheating");
  ASSERT_EQ(store->data.entries.size(), 256u);
  EXPECT_EQ(store->data.entries.front().id, "f" + store->data.prefix + "-2");
  EXPECT_EQ(store->data.entries.back().id, "f" + store->data.prefix + "-257");
}

TEST(RecentFindings, StoresMadeAtDifferentTimesHaveDifferentPrefixes) {
  test::FakeClock clock;
  auto first = new_recent_findings(256, clock, 7);
  clock.advance(std::chrono::nanoseconds(1));
  auto second = new_recent_findings(256, clock, 7);
  EXPECT_NE(first->data.prefix, second->data.prefix);
}

}  // namespace
}  // namespace kvx::observe
