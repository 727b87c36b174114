#include "update_staging/update_staging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/p256.h"
#include "device_key/signer.h"
#include "platform/fs.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "update_staging/rollback_floor.h"

namespace kvx::update_staging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using test::read_file;
using test::write_file;

constexpr std::string_view kOrganization = "Kestovane AB";
constexpr std::string_view kPackage = "!<arch>\ndebian-binary package bytes";

device_key::DeviceKey software_key() {
  const std::string scalar(32, '\x11');
  return device_key::DeviceKey(device_key::SoftwareDeviceKey{crypto::secret_of(scalar),
                                                             *crypto::p256::SigningKey::from_scalar(scalar)});
}

AcceptedRelease release_of(std::string_view package, versions::Version version = {0, 5, 4}) {
  return {.file_name = "kvx-agent-0.5.4.msi",
          .release_channel = "stable",
          .size = package.size(),
          .sha256 = crypto::sha256(package),
          .expires_at = 1'900'000'000LL * 1'000'000'000,
          .version = version};
}

// Records what it is asked to start, and what the rollback floor held at that moment.
class FakeLauncher final : public platform::ProcessLauncher {
 public:
  explicit FakeLauncher(fs::path updates) : updates_(std::move(updates)) {}
  Status start_detached(const std::vector<std::string>& arguments) override {
    started.push_back(arguments);
    floor_at_start = fs::exists(updates_ / "last_accepted") ? read_file(updates_ / "last_accepted") : "";
    if (failure) return fail(*failure);
    return {};
  }
  std::vector<std::vector<std::string>> started;
  std::string floor_at_start;
  std::optional<std::string> failure;

 private:
  fs::path updates_;
};

// The disk, except that the staged file is changed right after it is written.
class TamperingFiles final : public PackageFiles {
 public:
  Status commit(const fs::path& temporary, const fs::path& target) override {
    auto committed = disk_package_files().commit(temporary, target);
    if (committed) {
      auto bytes = read_file(target);
      bytes.back() ^= 1;
      write_file(target, bytes);
    }
    return committed;
  }
  Result<PackageDigest> measure(const fs::path& path) override { return disk_package_files().measure(path); }
};

class StagingTest : public ::testing::Test {
 protected:
  StagingTest() { fs::create_directories(logs_); fs::create_directories(updates_); }

  Installer installer(PackageFiles& files = disk_package_files()) {
    return {.files = files,
            .signer_organization = [this](const fs::path& path) -> Result<std::string> {
              signer_checked.push_back(path);
              return signer_result;
            },
            .expected_organization = std::string(kOrganization),
            .launcher = launcher_};
  }

  void offer(std::string_view package) {
    backend_.script("/v1/devices/release/package", {.status = 200, .headers = {}, .body = std::string(package)});
  }
  void install(const AcceptedRelease& release, PackageFiles& files = disk_package_files()) {
    auto tools = installer(files);
    install_release(updates_, logs_, link_, release, tools);
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    if (!fs::exists(logs_ / "update.log")) return lines;
    const auto text = read_file(logs_ / "update.log");
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  std::string floor() const {
    return fs::exists(updates_ / "last_accepted") ? read_file(updates_ / "last_accepted") : "(none)";
  }

  test::TempDir dir_;
  fs::path logs_ = dir_ / "logs";
  fs::path updates_ = dir_ / "updates";
  test::FakeClock clock_;  // 2026-12-11T14:40:00Z
  device_key::DeviceKeySigner signer_{software_key()};
  test::FakeBackend backend_;
  server_link::ServerLink link_{backend_.base_url(), signer_, "-----BEGIN CERTIFICATE-----\n", clock_};
  FakeLauncher launcher_{updates_};
  Result<std::string> signer_result = std::string(kOrganization);
  std::vector<fs::path> signer_checked;
};

TEST(CheckPackage, SizeIsComparedBeforeTheHash) {
  const auto release = release_of(kPackage);
  EXPECT_EQ(check_package(release, {.size = kPackage.size(), .sha256 = crypto::sha256(kPackage)}), std::nullopt);
  EXPECT_EQ(check_package(release, {.size = kPackage.size() - 1, .sha256 = crypto::sha256(kPackage)}),
            "package size mismatch");
  EXPECT_EQ(check_package(release, {.size = kPackage.size() + 1, .sha256 = crypto::sha256("other")}),
            "package size mismatch");
  EXPECT_EQ(check_package(release, {.size = kPackage.size(), .sha256 = crypto::sha256("other")}),
            "package hash mismatch");
}

TEST(CheckSignerOrganization, BytesAndLengthMustMatch) {
  EXPECT_EQ(check_signer_organization("Kestovane AB", "Kestovane AB"), std::nullopt);
  EXPECT_EQ(check_signer_organization("kestovane AB", "Kestovane AB"), "package signed by kestovane AB, not Kestovane AB");
  EXPECT_EQ(check_signer_organization("Kestovane AB ", "Kestovane AB"),
            "package signed by Kestovane AB , not Kestovane AB");
  EXPECT_EQ(check_signer_organization("", "Kestovane AB"), "package signed by , not Kestovane AB");
}

TEST(RollbackFloor, FileTextIsTrimmedAndMustBeAVersion) {
  test::TempDir dir;
  EXPECT_EQ(read_rollback_floor(dir.path()).value(), std::nullopt);

  const std::pair<std::string, std::optional<versions::Version>> valid[] = {
      {"0.6.0", versions::Version{0, 6, 0}},
      {"0.6.0\n", versions::Version{0, 6, 0}},
      {" \t0.6.0\r\n", versions::Version{0, 6, 0}},
      {"\u00a00.6.0\u2003", versions::Version{0, 6, 0}},
  };
  for (const auto& [text, version] : valid) {
    write_file(dir / "last_accepted", text);
    auto floor = read_rollback_floor(dir.path());
    ASSERT_TRUE(floor) << floor.error();
    EXPECT_EQ(*floor, version) << text;
  }
  for (const std::string text : {"0.6", "", "0.6.0.1", "v0.6.0", "0.6.0 x"}) {
    write_file(dir / "last_accepted", text);
    EXPECT_EQ(read_rollback_floor(dir.path()).error(), "invalid version") << text;
  }
  write_file(dir / "last_accepted", "0.6.\xff");
  EXPECT_EQ(read_rollback_floor(dir.path()).error(), "stream did not contain valid UTF-8");

  fs::remove(dir / "last_accepted");
  fs::create_directory(dir / "last_accepted");
  EXPECT_EQ(read_rollback_floor(dir.path()).error(), "not a regular file");
}

TEST(RollbackFloor, WrittenAsThreeNumbersWithoutNewline) {
  test::TempDir dir;
  ASSERT_TRUE(write_rollback_floor(dir.path(), {0, 6, 10}));
  EXPECT_EQ(read_file(dir / "last_accepted"), "0.6.10");
  EXPECT_FALSE(fs::exists(dir / "last_accepted.tmp"));
}

TEST_F(StagingTest, AcceptedPackageIsStagedFloorRaisedAndInstallerStartedWithItsCommand) {
  offer(kPackage);
  install(release_of(kPackage));

  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z installing 0.5.4"));
  const auto staged = updates_ / "pending.msi";
  EXPECT_EQ(read_file(staged), kPackage);
  EXPECT_FALSE(fs::exists(updates_ / "pending.tmp"));
  EXPECT_THAT(signer_checked, ElementsAre(staged));
  EXPECT_EQ(floor(), "0.5.4");
  ASSERT_EQ(launcher_.started.size(), 1u);
  const auto log = "append:" + (updates_ / "install.log").string();
  EXPECT_THAT(launcher_.started[0],
              ElementsAre("/usr/bin/systemd-run", "--unit=kestovane-update-0.5.4", "--collect",
                          "--setenv=DEBIAN_FRONTEND=noninteractive", "-p", "StandardOutput=" + log, "-p",
                          "StandardError=" + log, "/usr/bin/dpkg", "-i", staged.string()));
  // The floor is on disk before the installer is started.
  EXPECT_EQ(launcher_.floor_at_start, "0.5.4");

  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/devices/release/package");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_TRUE(requests[0].header("X-KVX-Signature"));
}

TEST_F(StagingTest, DownloadThatDoesNotMatchTheRecordIsRefusedAndNothingIsStaged) {
  const struct {
    std::string served;
    std::string line;
  } cases[] = {
      {std::string(kPackage.substr(1)), "release refused: package size mismatch"},
      {std::string(kPackage) + "x", "release refused: package size mismatch"},
      {"?" + std::string(kPackage.substr(1)), "release refused: package hash mismatch"},
  };
  for (const auto& c : cases) {
    write_file(updates_ / "pending.msi", "previous package");
    fs::remove(logs_ / "update.log");
    offer(c.served);
    install(release_of(kPackage));
    EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z " + c.line));
    EXPECT_FALSE(fs::exists(updates_ / "pending.tmp"));
    // Nothing was staged: the previous package is where it was.
    EXPECT_EQ(read_file(updates_ / "pending.msi"), "previous package");
    EXPECT_EQ(floor(), "(none)");
    EXPECT_TRUE(launcher_.started.empty());
    EXPECT_TRUE(signer_checked.empty());
  }
}

TEST_F(StagingTest, FailedDownloadIsAFailedCheckAndWritesNothing) {
  backend_.script_json("/v1/devices/release/package", R"({"error":"gone"})", 404);
  install(release_of(kPackage));
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update check failed: HTTP 404"));
  EXPECT_FALSE(fs::exists(updates_ / "pending.tmp"));
  EXPECT_FALSE(fs::exists(updates_ / "pending.msi"));
  EXPECT_TRUE(launcher_.started.empty());
}

TEST_F(StagingTest, FileChangedBetweenWriteAndReadBackIsDeletedAndNotInstalled) {
  offer(kPackage);
  TamperingFiles files;
  install(release_of(kPackage), files);
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update 0.5.4 not installed: package hash mismatch"));
  EXPECT_FALSE(fs::exists(updates_ / "pending.msi"));
  EXPECT_TRUE(signer_checked.empty());
  EXPECT_EQ(floor(), "(none)");
  EXPECT_TRUE(launcher_.started.empty());
}

TEST_F(StagingTest, SignerRefusalDeletesThePackageAndLeavesTheFloor) {
  const struct {
    Result<std::string> signer;
    std::string text;
  } cases[] = {
      {std::string("Other Org AB"), "package signed by Other Org AB, not Kestovane AB"},
      {std::string("Kestovane"), "package signed by Kestovane, not Kestovane AB"},
      {fail("/x/pending.msi: signature not valid (0x800b0100)"), "/x/pending.msi: signature not valid (0x800b0100)"},
  };
  write_file(updates_ / "last_accepted", "0.5.3");
  for (const auto& c : cases) {
    fs::remove(logs_ / "update.log");
    signer_result = c.signer;
    offer(kPackage);
    install(release_of(kPackage));
    EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update 0.5.4 not installed: " + c.text));
    EXPECT_FALSE(fs::exists(updates_ / "pending.msi"));
    EXPECT_EQ(floor(), "0.5.3");
    EXPECT_TRUE(launcher_.started.empty());
  }
}

TEST_F(StagingTest, WriteFailureOfTheDownloadIsAStagingFailure) {
  fs::create_directory(updates_ / "pending.tmp");
  offer(kPackage);
  install(release_of(kPackage));
  EXPECT_THAT(log_lines(),
              ElementsAre("2026-12-11T14:40:00Z update 0.5.4 not installed: stage: Is a directory (os error 21)"));
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_TRUE(launcher_.started.empty());
}

TEST_F(StagingTest, FailedStartKeepsTheRaisedFloor) {
  launcher_.failure = "No such file or directory (os error 2)";
  write_file(updates_ / "last_accepted", "0.5.9\n");
  offer(kPackage);
  install(release_of(kPackage, {0, 6, 0}));
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update 0.6.0 not installed: systemd-run: No such file or "
                                       "directory (os error 2)"));
  EXPECT_EQ(launcher_.floor_at_start, "0.6.0");
  EXPECT_EQ(floor(), "0.6.0");
  EXPECT_TRUE(fs::exists(updates_ / "pending.msi"));
}

TEST_F(StagingTest, InstallKeepsAnEqualOrNewerFloorAndRefusesAnUnreadableOne) {
  const auto staged = updates_ / "pending.msi";
  write_file(updates_ / "last_accepted", "0.7.0");
  ASSERT_TRUE(install_update(updates_, {0, 6, 0}, staged, launcher_));
  EXPECT_EQ(floor(), "0.7.0");
  write_file(updates_ / "last_accepted", "0.6");
  EXPECT_EQ(install_update(updates_, {0, 6, 0}, staged, launcher_).error(), "rollback floor: invalid version");
  EXPECT_EQ(launcher_.started.size(), 1u);
  // A floor that cannot be written starts nothing.
  fs::remove(updates_ / "last_accepted");
  fs::create_directory(updates_ / "last_accepted.tmp");
  EXPECT_EQ(install_update(updates_, {0, 6, 0}, staged, launcher_).error(),
            "rollback floor: Is a directory (os error 21)");
  EXPECT_EQ(launcher_.started.size(), 1u);
}

}  // namespace
}  // namespace kvx::update_staging
