/*
 * Runs the systemd-based service manager against a private D-Bus daemon, on which a Python script
 * plays the role of the systemd manager. The PrivateBus fixture starts the daemon, waits for its
 * socket file, then starts the fake and waits for the file it writes once it is ready; tests then
 * connect by the bus address. The expected sequences show the fake's unit moving one state per
 * query, so the order of query_state calls is part of each test.
 */
#include "platform/linux/systemd/systemd_service_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kvx::platform::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_for_file(const fs::path& path) {
  // Polls every 10 ms up to 1000 times, roughly 10 seconds, then reports whether the file
  // appeared.
  for (int i = 0; i < 1000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(path);
}

// A private dbus-daemon with the fake manager on it.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=" + address_},
        std::vector<std::string>{"PATH=/usr/bin:/bin"});
    // The socket file appearing means the daemon is listening; its standard error is shown if it
    // never appears.
    ASSERT_TRUE(wait_for_file(dir_ / "bus")) << daemon_->error_output();
    fake_ = std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/bin/python3", KVX_FAKE_SYSTEMD_SCRIPT, address_, (dir_ / "ready").string()},
        std::vector<std::string>{"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(wait_for_file(dir_ / "ready")) << fake_->error_output();
  }

  test::TempDir dir_;
  // Members are initialized in declaration order, so dir_ exists before this address is built from
  // it.
  std::string address_ = "unix:path=" + (dir_ / "bus").string();
  std::unique_ptr<test::Child> daemon_, fake_;
};

TEST_F(PrivateBus, UnitStatesMapToServiceStates) {
  auto manager = make_systemd_service_manager(address_);
  auto unit = manager->open_service("kestovane.service");
  ASSERT_TRUE(unit) << unit.error();
  EXPECT_EQ((*unit)->query_state(), kServiceRunning);
  EXPECT_EQ((*unit)->stop(), kServiceStopPending);
  EXPECT_EQ((*unit)->query_state(), kServiceStopPending);
  // After stop, the first query still reports stop-pending and the second reports stopped; a start
  // then takes two pending queries before running.
  EXPECT_EQ((*unit)->query_state(), kServiceStopped);
  ASSERT_TRUE((*unit)->start());
  EXPECT_EQ((*unit)->query_state(), kServiceStartPending);
  EXPECT_EQ((*unit)->query_state(), kServiceStartPending);
  EXPECT_EQ((*unit)->query_state(), kServiceRunning);
}

TEST_F(PrivateBus, MissingUnitDoesNotOpen) {
  auto manager = make_systemd_service_manager(address_);
  auto unit = manager->open_service("missing.service");
  ASSERT_FALSE(unit);
  // The error names the unit and its load state as the bus reported it.
  EXPECT_EQ(unit.error(), "unit missing.service is not-found");
}

TEST(NoBus, ManagerDoesNotOpen) {
  test::TempDir dir;
  // Nothing listens at this socket path, so opening a service fails instead of blocking.
  auto manager = make_systemd_service_manager("unix:path=" + (dir / "none").string());
  EXPECT_FALSE(manager->open_service("kestovane.service"));
}

}  // namespace
}  // namespace kvx::platform::os
