#include "update_staging/update_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "build_settings/build_settings.h"
#include "crypto/p256.h"
#include "device_key/signer.h"
#include "integrity/file_signature.h"
#include "platform/fs.h"
#include "support/code_signing.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/fake_launcher.h"
#include "support/fake_package_database.h"
#include "support/temp_dir.h"
#include "update_staging/rollback_floor.h"

namespace kvx::update_staging {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using test::read_file;
using test::write_file;

const std::string kUnsigned = test::unsigned_package("package bytes");

// The package bytes signed by one of the code-signing test PKI's leaves.
std::string signed_package(std::string_view leaf) {
  test::TempDir dir;
  write_file(dir / "package", kUnsigned);
  test::sign_files(leaf, {dir / "package"});
  return read_file(dir / "package");
}

// The package signed in the programs' appended form, which no package may use.
std::string appended_signature_package() {
  test::TempDir dir;
  write_file(dir / "package", kUnsigned);
  test::append_signature("signer", dir / "package");
  return read_file(dir / "package");
}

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

// The download file made a named pipe: every byte written to it is counted here, so a test sees
// how far it grew even though a refused download is deleted.
class WrittenBytes {
 public:
  explicit WrittenBytes(const fs::path& file) : second_name_(file.string() + ".counted") {
    EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(::link(file.c_str(), second_name_.c_str()), 0);
    reader_ = std::jthread([this] {
      const int fd = ::open(second_name_.c_str(), O_RDONLY | O_CLOEXEC);
      std::array<char, 65536> buffer;
      for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer.data(), buffer.size())) > 0;) count_ += n;
      if (fd >= 0) ::close(fd);
      done_ = true;
    });
  }

  // Once the writer has closed the file; a reader still waiting for a writer that never came is
  // let go by one that opens and closes at once.
  std::size_t total() {
    while (!done_) {
      const int fd = ::open(second_name_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::yield();
    }
    return count_;
  }

 private:
  fs::path second_name_;
  std::size_t count_ = 0;
  std::atomic<bool> done_ = false;
  std::jthread reader_;
};

class StagingTest : public ::testing::Test {
 protected:
  StagingTest() {
    fs::create_directories(logs_);
    fs::create_directories(updates_);
    // What the rollback floor holds when the installer is started.
    launcher_.on_start = [this] { floor_at_start_ = floor(); };
  }

  Installer installer(PackageFiles& files = disk_package_files()) {
    return {.files = files,
            .signer_organization = integrity::package_signer_organization,
            .expected_organization = std::string(build_settings::signer_organization()),
            .launcher = launcher_,
            .packages = packages_};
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
  test::FakeLauncher launcher_;
  test::FakePackageDatabase packages_;
  std::string floor_at_start_;
  const std::string package_ = signed_package("signer");
};

TEST(CheckPackage, SizeIsComparedBeforeTheHash) {
  const std::string_view kPackage = kUnsigned;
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
  // An empty setting names no signer.
  EXPECT_EQ(check_signer_organization("", ""), "package signed by , not ");
  EXPECT_EQ(check_signer_organization("Kestovane AB", ""), "package signed by Kestovane AB, not ");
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
  EXPECT_EQ(read_rollback_floor(dir.path()).error(), "Invalid argument (os error 22)");
}

TEST(RollbackFloor, WrittenAsThreeNumbersWithoutNewline) {
  test::TempDir dir;
  ASSERT_TRUE(write_rollback_floor(dir.path(), {0, 6, 10}));
  EXPECT_EQ(read_file(dir / "last_accepted"), "0.6.10");
  EXPECT_FALSE(fs::exists(dir / "last_accepted.tmp"));
}

TEST_F(StagingTest, AcceptedPackageIsStagedFloorRaisedAndInstallerStartedWithItsCommand) {
  write_file(updates_ / "pending.msi", "previous package");
  write_file(updates_ / "pending.deb", "previous package");
  offer(package_);
  install(release_of(package_));

  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z installing 0.5.4"));
  EXPECT_THAT(packages_.asked, ElementsAre("kestovane-agent"));
  const auto staged = updates_ / "pending.msi";
  EXPECT_EQ(read_file(staged), package_);
  EXPECT_FALSE(fs::exists(updates_ / "pending.tmp"));
  // The installer's name for it is the same file.
  const auto handed = updates_ / "pending.deb";
  EXPECT_TRUE(fs::equivalent(handed, staged));
  EXPECT_EQ(floor(), "0.5.4");
  ASSERT_EQ(launcher_.started.size(), 1u);
  const auto log = "append:" + (logs_ / "install.log").string();
  EXPECT_THAT(launcher_.started[0],
              ElementsAre("/usr/bin/systemd-run", "--unit=kestovane-update-0.5.4", "--collect",
                          "--setenv=DEBIAN_FRONTEND=noninteractive", "-p", "StandardOutput=" + log, "-p",
                          "StandardError=" + log, "/usr/bin/apt-get", "install", "-y", "--no-remove", "-o",
                          "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
                          handed.string()));
  // The floor is on disk before the installer is started.
  EXPECT_EQ(floor_at_start_, "0.5.4");
  // The installer's log is the agent's own, whatever the umask of the unit that writes to it.
  EXPECT_EQ(fs::status(logs_ / "install.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);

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
      {package_.substr(1), "release refused: package size mismatch"},
      {package_ + "x", "release refused: package size mismatch"},
      {"?" + package_.substr(1), "release refused: package hash mismatch"},
  };
  for (const auto& c : cases) {
    write_file(updates_ / "pending.msi", "previous package");
    fs::remove(logs_ / "update.log");
    offer(c.served);
    install(release_of(package_));
    EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z " + c.line));
    EXPECT_FALSE(fs::exists(updates_ / "pending.tmp"));
    // Nothing was staged: the previous package is where it was.
    EXPECT_EQ(read_file(updates_ / "pending.msi"), "previous package");
    EXPECT_EQ(floor(), "(none)");
    EXPECT_TRUE(launcher_.started.empty());
  }
}

TEST_F(StagingTest, DownloadEndsOneBytePastTheRecordsSize) {
  // Far longer than the record says, as from a server that never ends the body.
  write_file(dir_ / "endless", package_ + std::string(8u << 20, 'x'));
  backend_.script("/v1/devices/release/package",
                  {.status = 200, .headers = {}, .body = "", .body_file = dir_ / "endless"});
  write_file(updates_ / "pending.msi", "previous package");
  WrittenBytes written(updates_ / "pending.tmp");
  install(release_of(package_));
  EXPECT_LE(written.total(), package_.size() + 1);
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z release refused: package size mismatch"));
  EXPECT_FALSE(fs::exists(updates_ / "pending.tmp"));
  EXPECT_EQ(read_file(updates_ / "pending.msi"), "previous package");
  EXPECT_EQ(floor(), "(none)");
  EXPECT_TRUE(launcher_.started.empty());
}

TEST_F(StagingTest, AnErrorAnswerLongerThanThePackageIsStillAFailedCheck) {
  backend_.script("/v1/devices/release/package", {.status = 503, .headers = {}, .body = package_ + "x"});
  install(release_of(package_));
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update check failed: HTTP 503"));
  EXPECT_FALSE(fs::exists(updates_ / "pending.tmp"));
  EXPECT_TRUE(launcher_.started.empty());
}

TEST_F(StagingTest, FailedDownloadIsAFailedCheckAndWritesNothing) {
  backend_.script_json("/v1/devices/release/package", R"({"error":"gone"})", 404);
  install(release_of(package_));
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update check failed: HTTP 404"));
  EXPECT_FALSE(fs::exists(updates_ / "pending.tmp"));
  EXPECT_FALSE(fs::exists(updates_ / "pending.msi"));
  EXPECT_TRUE(launcher_.started.empty());
}

TEST_F(StagingTest, FileChangedBetweenWriteAndReadBackIsDeletedAndNotInstalled) {
  offer(package_);
  TamperingFiles files;
  install(release_of(package_), files);
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update 0.5.4 not installed: package hash mismatch"));
  EXPECT_FALSE(fs::exists(updates_ / "pending.msi"));
  EXPECT_EQ(floor(), "(none)");
  EXPECT_TRUE(launcher_.started.empty());
}

TEST_F(StagingTest, SignerRefusalDeletesThePackageAndLeavesTheFloor) {
  const auto staged = (updates_ / "pending.msi").string();
  const struct {
    std::string package;
    std::string text;
  } cases[] = {
      {signed_package("other-org"), "package signed by kestovane oy, not Kestovane Oy"},
      {kUnsigned, staged + ": signature not valid (0x800b0100)"},
      {appended_signature_package(), staged + ": signature not valid (0x800b0100)"},
      {signed_package("untrusted"), staged + ": signature not valid (0x800b0109)"},
      {signed_package("no-usage"), staged + ": signature not valid (0x800b0110)"},
  };
  write_file(updates_ / "last_accepted", "0.5.3");
  for (const auto& c : cases) {
    fs::remove(logs_ / "update.log");
    offer(c.package);
    install(release_of(c.package));
    EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update 0.5.4 not installed: " + c.text));
    EXPECT_FALSE(fs::exists(updates_ / "pending.msi"));
    EXPECT_FALSE(fs::exists(updates_ / "pending.deb"));
    EXPECT_EQ(floor(), "0.5.3");
    EXPECT_TRUE(launcher_.started.empty());
  }
}

TEST_F(StagingTest, AnEmptyExpectedOrganizationAcceptsNoSigner) {
  const auto package = signed_package("no-org");
  offer(package);
  auto tools = installer();
  tools.expected_organization = "";
  install_release(updates_, logs_, link_, release_of(package), tools);
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update 0.5.4 not installed: package signed by , not "));
  EXPECT_FALSE(fs::exists(updates_ / "pending.msi"));
  EXPECT_TRUE(launcher_.started.empty());
}

TEST_F(StagingTest, WriteFailureOfTheDownloadIsAStagingFailure) {
  fs::create_directory(updates_ / "pending.tmp");
  offer(package_);
  install(release_of(package_));
  EXPECT_THAT(log_lines(),
              ElementsAre("2026-12-11T14:40:00Z update 0.5.4 not installed: stage: Is a directory (os error 21)"));
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_TRUE(launcher_.started.empty());
}

TEST_F(StagingTest, TheInstallersNameThatCannotBeMadeDeletesThePackage) {
  fs::create_directory(updates_ / "pending.deb");
  offer(package_);
  install(release_of(package_));
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update 0.5.4 not installed: stage: File exists (os error 17)"));
  EXPECT_FALSE(fs::exists(updates_ / "pending.msi"));
  EXPECT_EQ(floor(), "(none)");
  EXPECT_TRUE(launcher_.started.empty());
}

TEST_F(StagingTest, FailedStartKeepsTheRaisedFloor) {
  launcher_.failure = "No such file or directory (os error 2)";
  write_file(updates_ / "last_accepted", "0.5.9\n");
  offer(package_);
  install(release_of(package_, {0, 6, 0}));
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update 0.6.0 not installed: systemd-run: No such file or "
                                       "directory (os error 2)"));
  EXPECT_EQ(floor_at_start_, "0.6.0");
  EXPECT_EQ(floor(), "0.6.0");
  EXPECT_TRUE(fs::exists(updates_ / "pending.msi"));
}

TEST_F(StagingTest, InstallKeepsAnEqualOrNewerFloorAndRefusesAnUnreadableOne) {
  const auto staged = updates_ / "pending.msi";
  write_file(updates_ / "last_accepted", "0.7.0");
  ASSERT_TRUE(install_update(updates_, {0, 6, 0}, staged, logs_ / "install.log", launcher_));
  EXPECT_EQ(floor(), "0.7.0");
  write_file(updates_ / "last_accepted", "0.6");
  EXPECT_EQ(install_update(updates_, {0, 6, 0}, staged, logs_ / "install.log", launcher_).error(), "rollback floor: invalid version");
  EXPECT_EQ(launcher_.started.size(), 1u);
  // A floor that cannot be written starts nothing.
  fs::remove(updates_ / "last_accepted");
  fs::create_directory(updates_ / "last_accepted.tmp");
  EXPECT_EQ(install_update(updates_, {0, 6, 0}, staged, logs_ / "install.log", launcher_).error(),
            "rollback floor: Is a directory (os error 21)");
  EXPECT_EQ(launcher_.started.size(), 1u);
}

TEST_F(StagingTest, AHeldPackageOrAFailedHoldCheckDownloadsAndStartsNothing) {
  const struct {
    Result<bool> answer;
    std::string text;
  } cases[] = {
      {true, "package kestovane-agent is held"},
      {fail("dpkg-query: exit status 2"), "hold check: dpkg-query: exit status 2"},
  };
  write_file(updates_ / "last_accepted", "0.5.3");
  for (const auto& c : cases) {
    fs::remove(logs_ / "update.log");
    packages_.answer = c.answer;
    offer(package_);
    install(release_of(package_));
    EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update 0.5.4 not installed: " + c.text));
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_FALSE(fs::exists(updates_ / "pending.msi"));
    EXPECT_EQ(floor(), "0.5.3");
    EXPECT_TRUE(launcher_.started.empty());
  }
}

TEST(InstallUpdate, TheInstallerGetsAbsolutePathsFromARelativeFolder) {
  test::TempDir dir;
  fs::create_directory(dir / "updates");
  test::FakeLauncher launcher;
  const auto here = fs::current_path();
  fs::current_path(dir.path());
  const auto installed = install_update("updates", {0, 6, 0}, "updates/pending.deb", "logs/install.log", launcher);
  fs::current_path(here);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_EQ(launcher.started.size(), 1u);
  // apt would take a bare relative name for a package to look up, not a file.
  EXPECT_EQ(launcher.started[0].back(), (dir / "updates" / "pending.deb").string());
  EXPECT_THAT(launcher.started[0], Contains("StandardError=append:" + (dir / "logs" / "install.log").string()));
}

TEST(LastInstallLine, TheLastLineOfTheLogWithoutProgressOrBlanks) {
  test::TempDir dir;
  EXPECT_EQ(last_install_line(dir.path()), std::nullopt);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"\n\n", std::nullopt},
      {"Setting up kestovane-agent (0.5.5) ...\n", "Setting up kestovane-agent (0.5.5) ..."},
      {"one\nE: Sub-process /usr/bin/dpkg returned an error code (1)\n\n",
       "E: Sub-process /usr/bin/dpkg returned an error code (1)"},
      {"one\n(Reading database ... 5%\r(Reading database ... 100%\r", "(Reading database ... 100%"},
      {"no newline at the end", "no newline at the end"},
      // Only the log's end is read: the line is cut where that end begins, never mid-character.
      {std::string(5000, 'x') + "\xc3\xa9tail", std::string(4090, 'x') + "\xc3\xa9tail"},
      {std::string(5000, 'x') + "\xc3\xa9" + std::string(4095, 'y'), "\xef\xbf\xbd" + std::string(4095, 'y')},
  };
  for (const auto& [text, line] : cases) {
    write_file(dir / "install.log", text);
    EXPECT_EQ(last_install_line(dir.path()), line) << text.substr(0, 60);
  }
}

}  // namespace
}  // namespace kvx::update_staging
