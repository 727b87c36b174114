/*
 * Checks that each of the three consent scopes turns into text and parses back to itself, and that
 * the parser refuses empty text, other letter case, trailing blanks, hyphens and partial words.
 */
#include "consent_store/consent_scope.h"

#include <gtest/gtest.h>

namespace kvx::consent_store {
namespace {

TEST(ConsentScope, TextsRoundTripAndOthersAreRefused) {
  for (auto scope : {ConsentScope::Telemetry, ConsentScope::CollectiveLearning, ConsentScope::NetworkProbe}) {
    EXPECT_EQ(parse_consent_scope(scope_text(scope)), scope);
  }
  EXPECT_EQ(scope_text(ConsentScope::CollectiveLearning), "collective_learning");
  for (const char* text : {"", "Telemetry", "telemetry ", "collective-learning", "network"}) {
    EXPECT_FALSE(parse_consent_scope(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kvx::consent_store
