// The enrolled service started with identity files it cannot read: it runs on and says why.
#include <gmock/gmock.h>
#include <sys/stat.h>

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

// A FIFO in place of the key neither blocks the start nor is read: its open fails as an OS error.
TEST_F(EnrolledServiceTest, AKeyFileThatIsAFifoIsLoggedAsAnOsError) {
  fs::remove(root / "device" / "device.key");
  ASSERT_EQ(::mkfifo((root / "device" / "device.key").c_str(), 0600), 0);
  auto agent = start();
  const auto errors = root / "logs" / "errors.log";
  const std::string line = "device identity unavailable: device.key: read: Invalid argument (os error 22)\n";
  EXPECT_TRUE(eventually([&] { return fs::exists(errors) && read_file(errors).find(line) != std::string::npos; }));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);
}

}  // namespace
}  // namespace kvx::test
