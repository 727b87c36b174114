// The enrolled service started with identity files it cannot read: it runs on and says why.
#include <gmock/gmock.h>

#include "enrolled_service.h"

namespace kvx::test {
namespace {

using ::testing::HasSubstr;

TEST_F(EnrolledServiceTest, IdentityFilesOverTheirReadBoundsAreLogged) {
  write_file(root / "device" / "device.crt", "-----BEGIN CERTIFICATE-----\n" + std::string(70 * 1024, 'A'));
  write_file(root / "device" / "organization", std::string(5000, 'o'));
  auto agent = start();
  const auto errors = root / "logs" / "errors.log";
  const auto logged = [&] {
    return fs::exists(errors) && read_file(errors).find("policy state unavailable") != std::string::npos;
  };
  EXPECT_TRUE(eventually(logged));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);
  const auto text = read_file(errors);
  EXPECT_THAT(text, HasSubstr("device identity unavailable: device.crt: File too large (os error 27)\n"));
  EXPECT_THAT(text, HasSubstr("policy state unavailable: organization: File too large (os error 27)\n"));
}

}  // namespace
}  // namespace kvx::test
