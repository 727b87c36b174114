/*
 * Tests the test signing helpers. A test build's settings name the test policy and release roots,
 * and those two roots differ. A test key's signature verifies only under that key's own public key
 * and only for the exact message signed.
 */
#include <gtest/gtest.h>

#include "build_settings/build_settings.h"
#include "signed_envelope/signed_envelope.h"
#include "support/test_signing.h"

namespace kvx::test {
namespace {

TEST(TestSigning, TestBuildSettingsHoldTheTestRoots) {
  EXPECT_EQ(build_settings::policy_root_key_hex(), test_policy_root().public_key_hex());
  EXPECT_EQ(build_settings::release_root_key_hex(), test_release_root().public_key_hex());
  EXPECT_NE(test_policy_root().public_key_hex(), test_release_root().public_key_hex());
}

TEST(TestSigning, SignaturesVerifyUnderTheKeyOnly) {
  const auto key = TestSigningKey::from_label("working");
  const auto signature = key.signature("message");
  EXPECT_TRUE(crypto::ed25519_verify(key.public_key(), "message", signature));
  EXPECT_FALSE(crypto::ed25519_verify(key.public_key(), "messagf", signature));
  EXPECT_FALSE(crypto::ed25519_verify(test_policy_root().public_key(), "message", signature));
}

}  // namespace
}  // namespace kvx::test
