/*
 * Tests install_release and its steps: the download of an accepted release from the backend into
 * pending.tmp, the size and hash check against the release record, the commit to pending.msi with
 * pending.deb as its hard-linked name, the signature and signer check, the package's own version
 * check, and the rollback floor and attempts record written before the installer job starts.
 * StagingTest wires a real ServerLink to a FakeBackend with a software device key, and fakes for
 * the launcher, package database, clock and sleeper; its launcher hook records the floor and the
 * attempts record at job start, so order can be checked. Standalone tests cover check_package,
 * check_signer_organization, the rollback floor and attempts files, and the install.log reading.
 */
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
#include "common/time_text.h"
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
#include "update_staging/install_attempts.h"
#include "update_staging/install_log.h"
#include "update_staging/rollback_floor.h"

namespace kvx::update_staging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::read_file;
using test::write_file;

// The one unsigned package; every signed variant starts from these bytes.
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

// A fixed scalar gives the same key on every run; the tests below only check that requests carry a
// signature header.
device_key::DeviceKey software_key() {
  const std::string scalar(32, '\x11');
  return device_key::DeviceKey(device_key::SoftwareDeviceKey{crypto::secret_of(scalar),
                                                             *crypto::p256::SigningKey::from_scalar(scalar)});
}

// The record a download is checked against: the size and sha256 of the given bytes, and an expiry
// of 1'900'000'000 seconds multiplied by 10^9. The file name stays the same whatever the version.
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
  // The real commit runs first; only a committed file is changed, so a failed commit still reports
  // its own error.
  Status commit(const fs::path& temporary, const fs::path& target) override {
    auto committed = disk_package_files().commit(temporary, target);
    if (committed) {
      auto bytes = read_file(target);
      // Flipping the low bit of the last byte keeps the size, so only the hash of the read-back
      // differs.
      bytes.back() ^= 1;
      write_file(target, bytes);
    }
    return committed;
  }
  // Measuring is the real disk's, so it sees the changed bytes.
  Result<PackageDigest> measure(const fs::path& path) override { return disk_package_files().measure(path); }
};

// The download file made a named pipe: every byte written to it is counted here, so a test sees
// how far it grew even though a refused download is deleted.
class WrittenBytes {
 public:
  // The second name is a hard link to the fifo, so the reader can still open it after the staging
  // code deletes the first name.
  explicit WrittenBytes(const fs::path& file) : second_name_(file.string() + ".counted") {
    EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(::link(file.c_str(), second_name_.c_str()), 0);
    // The reader blocks in open until a writer opens the fifo, then counts bytes until the writer
    // closes it.
    reader_ = std::jthread([this] {
      const int fd = ::open(second_name_.c_str(), O_RDONLY | O_CLOEXEC);
      std::array<char, 65536> buffer;
      for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer.data(), buffer.size())) > 0;) count_ += n;
      if (fd >= 0) ::close(fd);
      // Set only after the count is final, so total() reads a complete count.
      done_ = true;
    });
  }

  // Once the writer has closed the file; a reader still waiting for a writer that never came is
  // let go by one that opens and closes at once.
  std::size_t total() {
    // The writer-side open fails while no reader waits and is retried; once it succeeds and
    // closes, a reader blocked in open sees end of file at once.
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
  // A jthread joins on destruction, after total() has read the count.
  std::jthread reader_;
};

class StagingTest : public ::testing::Test {
 protected:
  StagingTest() {
    fs::create_directories(logs_);
    fs::create_directories(updates_);
    // What the rollback floor and the attempts hold when the installer is started.
    launcher_.on_start = [this](const platform::Job&) {
      floor_at_start_ = floor();
      attempts_at_start_ = attempts();
    };
  }

  // Unlike the settle fixture no stop flag is given.
  Installer installer(PackageFiles& files = disk_package_files()) {
    return {.files = files,
            .signer_organization = integrity::package_signer_organization,
            .expected_organization = std::string(build_settings::signer_organization()),
            .launcher = launcher_,
            .packages = packages_,
            .clock = clock_,
            .sleeper = sleeper_};
  }

  void offer(std::string_view package) {
    // Each call scripts the package route afresh, so a loop can serve different bytes per case.
    backend_.script("/v1/devices/release/package", {.status = 200, .headers = {}, .body = std::string(package)});
  }
  void install(const AcceptedRelease& release, PackageFiles& files = disk_package_files()) {
    auto tools = installer(files);
    install_release(updates_, logs_, link_, release, tools);
  }

  // Unlike the settle tests' helper, lines keep their time text.
  std::vector<std::string> log_lines(const char* name = "update.log") const {
    std::vector<std::string> lines;
    if (!fs::exists(logs_ / name)) return lines;
    const auto text = read_file(logs_ / name);
    std::size_t start = 0;
    // Only lines ended by '\n' are collected.
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  std::string floor() const {
    // "(none)" tells a missing file from an empty one.
    return fs::exists(updates_ / "last_accepted") ? read_file(updates_ / "last_accepted") : "(none)";
  }
  std::string attempts() const {
    return fs::exists(updates_ / "attempts") ? read_file(updates_ / "attempts") : "(none)";
  }

  test::TempDir dir_;
  fs::path logs_ = dir_ / "logs";
  fs::path updates_ = dir_ / "updates";
  test::FakeClock clock_;  // 2026-12-11T14:40:00Z
  device_key::DeviceKeySigner signer_{software_key()};
  test::FakeBackend backend_;
  server_link::ServerLink link_{backend_.base_url(), signer_, "-----BEGIN CERTIFICATE-----\n", clock_};
  test::FakeSleeper sleeper_{clock_};
  test::FakeLauncher launcher_;
  test::FakePackageDatabase packages_;
  std::string floor_at_start_, attempts_at_start_;
  // Signed by the leaf the build's expected organization accepts.
  const std::string package_ = signed_package("signer");
};

TEST(CheckPackage, SizeIsComparedBeforeTheHash) {
  const std::string_view kPackage = kUnsigned;
  const auto release = release_of(kPackage);
  // A matching size and hash give no error.
  EXPECT_EQ(check_package(release, {.size = kPackage.size(), .sha256 = crypto::sha256(kPackage)}), std::nullopt);
  EXPECT_EQ(check_package(release, {.size = kPackage.size() - 1, .sha256 = crypto::sha256(kPackage)}),
            "package size mismatch");
  // One byte too long with another hash still reports the size: the size is compared first.
  EXPECT_EQ(check_package(release, {.size = kPackage.size() + 1, .sha256 = crypto::sha256("other")}),
            "package size mismatch");
  // Only a matching size lets the hash decide.
  EXPECT_EQ(check_package(release, {.size = kPackage.size(), .sha256 = crypto::sha256("other")}),
            "package hash mismatch");
}

TEST(CheckSignerOrganization, BytesAndLengthMustMatch) {
  // The comparison is exact bytes and length: case and a trailing space both differ.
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
  // No file is no floor, not an error.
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
  // Anything but exactly three numbers is refused, as is text after the version.
  for (const std::string text : {"0.6", "", "0.6.0.1", "v0.6.0", "0.6.0 x"}) {
    write_file(dir / "last_accepted", text);
    EXPECT_EQ(read_rollback_floor(dir.path()).error(), "invalid version") << text;
  }
  write_file(dir / "last_accepted", "0.6.\xff");
  // Bytes that are not UTF-8 fail before the version is parsed.
  EXPECT_EQ(read_rollback_floor(dir.path()).error(), "stream did not contain valid UTF-8");

  fs::remove(dir / "last_accepted");
  fs::create_directory(dir / "last_accepted");
  // A directory in the file's place is a read error, with the OS error's text.
  EXPECT_EQ(read_rollback_floor(dir.path()).error(), "Invalid argument (os error 22)");
}

TEST(RollbackFloor, WrittenAsThreeNumbersWithoutNewline) {
  test::TempDir dir;
  ASSERT_TRUE(write_rollback_floor(dir.path(), {0, 6, 10}));
  // 10 is written as "10", with no padding and no newline.
  EXPECT_EQ(read_file(dir / "last_accepted"), "0.6.10");
  // The write goes through a temporary file that is gone afterwards.
  EXPECT_FALSE(fs::exists(dir / "last_accepted.tmp"));
}

TEST_F(StagingTest, AcceptedPackageIsStagedFloorRaisedCountedAndInstallerStarted) {
  // Staged files of an earlier release are replaced.
  write_file(updates_ / "pending.msi", "previous package");
  write_file(updates_ / "pending.deb", "previous package");
  offer(package_);
  install(release_of(package_));

  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z installing 0.5.4"));
  // The agent's package record is looked up before anything is downloaded.
  EXPECT_THAT(packages_.asked, ElementsAre("kestovane-agent"));
  const auto staged = updates_ / "pending.msi";
  EXPECT_EQ(read_file(staged), package_);
  EXPECT_FALSE(fs::exists(updates_ / "pending.tmp"));
  // The installer's name for it is the same file, and its own version was read from it.
  const auto handed = updates_ / "pending.deb";
  // Both names are one file, so the installer reads exactly the checked bytes.
  EXPECT_TRUE(fs::equivalent(handed, staged));
  // The package's own version is read from the staged file once.
  EXPECT_THAT(packages_.versions_read, ElementsAre(staged));
  EXPECT_EQ(floor(), "0.5.4");
  ASSERT_EQ(launcher_.jobs.size(), 1u);
  const auto& job = launcher_.jobs[0];
  EXPECT_EQ(job.name, "kestovane-update-0.5.4");
  // apt-get installs the file by its absolute path.
  EXPECT_THAT(job.command, ElementsAre("/usr/bin/apt-get", "install", handed.string()));
  EXPECT_THAT(job.environment, ElementsAre("A=1"));
  EXPECT_EQ(job.log, logs_ / "install.log");
  // The floor is on disk, and the run counted, before the installer is started; its output follows
  // a line of the agent's own.
  EXPECT_EQ(floor_at_start_, "0.5.4");
  // Count 1, the fake clock's unix seconds, and "pending", since the outcome is read after the job
  // ends.
  EXPECT_EQ(attempts_at_start_, "0.5.4 1 1797000000 pending");
  EXPECT_THAT(log_lines("install.log"), ElementsAre("== 2026-12-11T14:40:00Z install 0.5.4", "E: written by the new run"));
  // The installer's log is the agent's own, whatever the umask of the unit that writes to it.
  EXPECT_EQ(fs::status(logs_ / "install.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/devices/release/package");
  EXPECT_EQ(requests[0].body, "{}");
  // The download is one signed POST with an empty JSON body.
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
    // A staged package from before must survive a refused download.
    write_file(updates_ / "pending.msi", "previous package");
    fs::remove(logs_ / "update.log");
    offer(c.served);
    install(release_of(package_));
    EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z " + c.line));
    // The refused download is deleted.
    EXPECT_FALSE(fs::exists(updates_ / "pending.tmp"));
    // Nothing was staged: the previous package is where it was.
    EXPECT_EQ(read_file(updates_ / "pending.msi"), "previous package");
    // The floor is only raised once a package has passed its checks.
    EXPECT_EQ(floor(), "(none)");
    EXPECT_TRUE(launcher_.jobs.empty());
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
  // Reading stops one byte past the record's size, enough to know the body is too long without
  // writing the rest.
  EXPECT_LE(written.total(), package_.size() + 1);
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z release refused: package size mismatch"));
  EXPECT_FALSE(fs::exists(updates_ / "pending.tmp"));
  EXPECT_EQ(read_file(updates_ / "pending.msi"), "previous package");
  EXPECT_EQ(floor(), "(none)");
  EXPECT_TRUE(launcher_.jobs.empty());
}

TEST_F(StagingTest, AnErrorAnswerLongerThanThePackageIsStillAFailedCheck) {
  // The status is checked before the body, so a long error answer is an HTTP failure, not a size
  // mismatch.
  backend_.script("/v1/devices/release/package", {.status = 503, .headers = {}, .body = package_ + "x"});
  install(release_of(package_));
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update check failed: HTTP 503"));
  EXPECT_FALSE(fs::exists(updates_ / "pending.tmp"));
  EXPECT_TRUE(launcher_.jobs.empty());
}

TEST_F(StagingTest, FailedDownloadIsAFailedCheckAndWritesNothing) {
  backend_.script_json("/v1/devices/release/package", R"({"error":"gone"})", 404);
  install(release_of(package_));
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update check failed: HTTP 404"));
  EXPECT_FALSE(fs::exists(updates_ / "pending.tmp"));
  // A failed request leaves no staged package where there was none.
  EXPECT_FALSE(fs::exists(updates_ / "pending.msi"));
  EXPECT_TRUE(launcher_.jobs.empty());
}

TEST_F(StagingTest, FileChangedBetweenWriteAndReadBackIsDeletedAndNotInstalled) {
  offer(package_);
  TamperingFiles files;
  install(release_of(package_), files);
  // The read-back after the commit is measured again and compared, which catches the changed byte.
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update 0.5.4 not installed: package hash mismatch"));
  // The changed file is deleted, so nothing unchecked stays staged.
  EXPECT_FALSE(fs::exists(updates_ / "pending.msi"));
  EXPECT_EQ(floor(), "(none)");
  EXPECT_TRUE(launcher_.jobs.empty());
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
  // An existing floor shows that a refused package never raises it.
  write_file(updates_ / "last_accepted", "0.5.3");
  for (const auto& c : cases) {
    fs::remove(logs_ / "update.log");
    offer(c.package);
    install(release_of(c.package));
    EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update 0.5.4 not installed: " + c.text));
    EXPECT_FALSE(fs::exists(updates_ / "pending.msi"));
    // The installer's name is removed along with the staged file.
    EXPECT_FALSE(fs::exists(updates_ / "pending.deb"));
    EXPECT_EQ(floor(), "0.5.3");
    EXPECT_TRUE(launcher_.jobs.empty());
  }
}

// What the package says of itself is what the package manager will record: a version other than
// the release's in its order (a pre-release, an epoch, another release) is never handed over.
TEST_F(StagingTest, APackageCarryingAnotherVersionIsNeverHandedOver) {
  const struct {
    Result<std::string> own;
    std::string text;  // empty: installed
  } cases[] = {
      {std::string("0.5.4~rc1"), "package version 0.5.4~rc1, not 0.5.4"},
      {std::string("1:0.5.4"), "package version 1:0.5.4, not 0.5.4"},
      {std::string("0.5.3"), "package version 0.5.3, not 0.5.4"},
      {std::string("0.5.4-1"), "package version 0.5.4-1, not 0.5.4"},
      {fail("dpkg-deb: exit status 2"), "package version: dpkg-deb: exit status 2"},
      {std::string("0:0.05.4"), ""},
  };
  write_file(updates_ / "last_accepted", "0.5.3");
  for (const auto& c : cases) {
    fs::remove(logs_ / "update.log");
    packages_.file_version_answer = c.own;
    offer(package_);
    install(release_of(package_));
    if (c.text.empty()) {
      EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z installing 0.5.4"));
      EXPECT_EQ(launcher_.jobs.size(), 1u);
      // The accepted case raised the floor and started a job; it is the last case, so nothing
      // after it depends on that.
      continue;
    }
    EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update 0.5.4 not installed: " + c.text));
    EXPECT_FALSE(fs::exists(updates_ / "pending.msi"));
    EXPECT_FALSE(fs::exists(updates_ / "pending.deb"));
    EXPECT_EQ(floor(), "0.5.3");
    // A refused package is never counted as a run.
    EXPECT_EQ(attempts(), "(none)");
    EXPECT_TRUE(launcher_.jobs.empty());
  }
}

TEST_F(StagingTest, AnEmptyExpectedOrganizationAcceptsNoSigner) {
  const auto package = signed_package("no-org");
  offer(package);
  auto tools = installer();
  // An empty setting accepts no signer, even one with no organization.
  tools.expected_organization = "";
  install_release(updates_, logs_, link_, release_of(package), tools);
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update 0.5.4 not installed: package signed by , not "));
  EXPECT_FALSE(fs::exists(updates_ / "pending.msi"));
  EXPECT_TRUE(launcher_.jobs.empty());
}

TEST_F(StagingTest, WriteFailureOfTheDownloadIsAStagingFailure) {
  // A directory in the download's place makes the write fail.
  fs::create_directory(updates_ / "pending.tmp");
  offer(package_);
  install(release_of(package_));
  EXPECT_THAT(log_lines(),
              ElementsAre("2026-12-11T14:40:00Z update 0.5.4 not installed: stage: Is a directory (os error 21)"));
  // The temporary file is opened before the request, so no request is sent.
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_TRUE(launcher_.jobs.empty());
}

TEST_F(StagingTest, TheInstallersNameThatCannotBeMadeDeletesThePackage) {
  // A directory named pending.deb makes the hard link fail with "File exists".
  fs::create_directory(updates_ / "pending.deb");
  offer(package_);
  install(release_of(package_));
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update 0.5.4 not installed: stage: File exists (os error 17)"));
  // The staged file is deleted when its second name cannot be made.
  EXPECT_FALSE(fs::exists(updates_ / "pending.msi"));
  EXPECT_EQ(floor(), "(none)");
  EXPECT_TRUE(launcher_.jobs.empty());
}

TEST_F(StagingTest, FailedStartKeepsTheRaisedFloorAndIsLoggedAtErrorPriority) {
  launcher_.failure = "systemd-run: exit status 1: Failed to start transient service unit: Unit "
                      "kestovane-update-0.6.0.service was already loaded or has a fragment file.";
  // The floor is 0.5.9 with a newline; the release 0.6.0 raises it before the start.
  write_file(updates_ / "last_accepted", "0.5.9\n");
  offer(package_);
  packages_.file_version_answer = std::string("0.6.0");
  install(release_of(package_, {0, 6, 0}));
  const std::string line = "update 0.6.0 not installed: " + *launcher_.failure;
  EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z " + line));
  // The error log repeats the line without its time text.
  EXPECT_THAT(log_lines("errors.log"), ElementsAre(line));
  // The floor was on disk before the start was tried, and it stays raised after the failure.
  EXPECT_EQ(floor_at_start_, "0.6.0");
  EXPECT_EQ(floor(), "0.6.0");
  // Counted, so that it is paced like any failed run, with its outcome already said.
  EXPECT_EQ(attempts(), "0.6.0 1 1797000000 logged");
  // The staged files stay for the next run.
  EXPECT_TRUE(fs::exists(updates_ / "pending.msi"));
  EXPECT_TRUE(fs::exists(updates_ / "pending.deb"));
}

// install_update is the step after the download and checks: it raises the floor, counts the run
// and starts the job.
TEST_F(StagingTest, InstallKeepsAnEqualOrNewerFloorAndRefusesAnUnreadableOne) {
  const auto staged = updates_ / "pending.msi";
  auto tools = installer();
  write_file(updates_ / "last_accepted", "0.7.0");
  // A floor above the installed release is kept, not lowered to 0.6.0.
  ASSERT_TRUE(install_update(updates_, logs_, {0, 6, 0}, staged, tools));
  EXPECT_EQ(floor(), "0.7.0");
  write_file(updates_ / "last_accepted", "0.6");
  // An unreadable floor refuses the install before a job starts.
  EXPECT_EQ(install_update(updates_, logs_, {0, 6, 0}, staged, tools).error(), "rollback floor: invalid version");
  // Only the first call started a job.
  EXPECT_EQ(launcher_.jobs.size(), 1u);
  // A floor or a count that cannot be written starts nothing.
  fs::remove(updates_ / "last_accepted");
  // A directory in the temporary file's place makes the floor's write fail.
  fs::create_directory(updates_ / "last_accepted.tmp");
  EXPECT_EQ(install_update(updates_, logs_, {0, 6, 0}, staged, tools).error(),
            "rollback floor: Is a directory (os error 21)");
  fs::remove(updates_ / "last_accepted.tmp");
  // The same holds for the attempts record, written after the floor.
  fs::create_directory(updates_ / "attempts.tmp");
  EXPECT_EQ(install_update(updates_, logs_, {0, 6, 0}, staged, tools).error(),
            "install attempts: Is a directory (os error 21)");
  EXPECT_EQ(launcher_.jobs.size(), 1u);
}

TEST_F(StagingTest, AHeldPackageARunningInstallationOrAFailedLookDownloadsAndStartsNothing) {
  auto held = test::package_record("0.5.3");
  // A held record at the installed version.
  held.held = true;
  const struct {
    Result<std::optional<platform::PackageRecord>> record;
    Result<bool> running;
    std::string text;
  } cases[] = {
      {held, false, "package kestovane-agent is held"},
      {fail("dpkg-query: exit status 2"), false, "hold check: dpkg-query: exit status 2"},
      // The running one may still read the staged package.
      {test::package_record("0.5.3"), true, "an installation is still running"},
      {test::package_record("0.5.3"), fail("systemctl: exit status 1"), "installer check: systemctl: exit status 1"},
  };
  write_file(updates_ / "last_accepted", "0.5.3");
  write_file(updates_ / "pending.msi", "previous package");
  for (const auto& c : cases) {
    fs::remove(logs_ / "update.log");
    packages_.answer = c.record;
    // The only prefix asked is the installer's.
    launcher_.running = [&](std::string_view prefix) {
      EXPECT_EQ(prefix, "kestovane-update-");
      return c.running;
    };
    offer(package_);
    install(release_of(package_));
    EXPECT_THAT(log_lines(), ElementsAre("2026-12-11T14:40:00Z update 0.5.4 not installed: " + c.text));
    // All four are decided before the download, so no request is sent.
    EXPECT_TRUE(backend_.requests().empty());
    // The earlier staged package stays, as a running installer may still read it.
    EXPECT_EQ(read_file(updates_ / "pending.msi"), "previous package");
    EXPECT_EQ(floor(), "0.5.3");
    EXPECT_TRUE(launcher_.jobs.empty());
  }
}

// A release whose run failed is run again 6 h after its first run, 12 h after its second, then
// daily, however often the agent starts in between; a newer release starts afresh, and so does a
// clock set back.
TEST_F(StagingTest, AFailedReleaseIsRunAgainOnlyAtAGrowingInterval) {
  // The last run's time in unix seconds; each case sets the clock relative to it.
  constexpr std::int64_t kLast = 1'797'000'000;
  const struct {
    std::string record;
    std::int64_t now;
    versions::Version version;
    std::string line;
    std::string counted;  // the record afterwards
  } cases[] = {
      {"0.5.4 1 1797000000 logged", kLast + 6 * 3600 - 1, {0, 5, 4},
       "update 0.5.4 not installed: attempt 1 failed; the next is due at 2026-12-11T20:40:00Z", ""},
      {"0.5.4 1 1797000000 logged", kLast + 6 * 3600, {0, 5, 4}, "installing 0.5.4", "0.5.4 2 1797021600 pending"},
      {"0.5.4 2 1797000000 pending", kLast + 12 * 3600 - 1, {0, 5, 4},
       "update 0.5.4 not installed: attempt 2 failed; the next is due at 2026-12-12T02:40:00Z", ""},
      {"0.5.4 2 1797000000 logged", kLast + 12 * 3600, {0, 5, 4}, "installing 0.5.4", "0.5.4 3 1797043200 pending"},
      {"0.5.4 3 1797000000 logged", kLast + 24 * 3600 - 1, {0, 5, 4},
       "update 0.5.4 not installed: attempt 3 failed; the next is due at 2026-12-12T14:40:00Z", ""},
      {"0.5.4 7 1797000000 logged", kLast + 24 * 3600, {0, 5, 4}, "installing 0.5.4", "0.5.4 8 1797086400 pending"},
      {"0.5.4 1 1797000000 logged", kLast + 60, {0, 5, 5}, "installing 0.5.5", "0.5.5 1 1797000060 pending"},
      // A clock set back to before the last run would hold the release back by as much.
      {"0.5.4 1 1797000000 logged", kLast - 30 * 24 * 3600, {0, 5, 4}, "installing 0.5.4", "0.5.4 2 1794408000 pending"},
      // A record this agent cannot read is written anew.
      {"0.5.4 one 1797000000 logged", kLast + 60, {0, 5, 4}, "installing 0.5.4", "0.5.4 1 1797000060 pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record + " at +" + std::to_string(c.now - kLast));
    fs::remove(logs_ / "update.log");
    launcher_.jobs.clear();
    write_file(updates_ / "attempts", c.record);
    // The fake clock and the package's own version are set per case, so the version check passes.
    clock_.set_unix_seconds(c.now);
    packages_.file_version_answer = c.version.text();
    offer(package_);
    const auto before = backend_.requests().size();
    install(release_of(package_, c.version));
    EXPECT_THAT(log_lines(), ElementsAre(utc_time_text(c.now) + " " + c.line));
    if (c.counted.empty()) {
      // A paced refusal happens before the download, so no request is added.
      EXPECT_EQ(backend_.requests().size(), before) << "downloaded";
      EXPECT_TRUE(launcher_.jobs.empty());
      EXPECT_EQ(attempts(), c.record);
    } else {
      EXPECT_EQ(launcher_.jobs.size(), 1u);
      EXPECT_EQ(attempts(), c.counted);
    }
  }
}

TEST_F(StagingTest, TheInstallerGetsAbsolutePathsFromARelativeFolder) {
  const auto here = fs::current_path();
  // Relative folders are resolved against the working directory, set here to the test folder.
  fs::current_path(dir_.path());
  auto tools = installer();
  const auto installed = install_update("updates", "logs", {0, 6, 0}, "updates/pending.deb", tools);
  // A working directory that is gone is said as such.
  fs::create_directory(dir_ / "gone");
  // A working directory that is removed while current can no longer be resolved.
  fs::current_path(dir_ / "gone");
  fs::remove(dir_ / "gone");
  // The updates folder is absolute but the logs folder is relative, so resolving still needs the
  // working directory.
  const auto without = install_update(updates_, "logs", {0, 6, 0}, "updates/pending.deb", tools);
  // The working directory is restored before any assertion can end the test.
  fs::current_path(here);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_EQ(launcher_.jobs.size(), 1u);
  // apt would take a bare relative name for a package to look up, not a file.
  EXPECT_EQ(launcher_.jobs[0].command.back(), (dir_ / "updates" / "pending.deb").string());
  EXPECT_EQ(launcher_.jobs[0].log, dir_ / "logs" / "install.log");
  EXPECT_EQ(without.error(), "working directory: No such file or directory (os error 2)");
  // The failed call started no job.
  EXPECT_EQ(launcher_.jobs.size(), 1u);
}

TEST(InstallAttempts, WrittenAndReadBackAndAnUnreadableRecordIsNone) {
  test::TempDir dir;
  EXPECT_EQ(read_install_attempts(dir.path()).value(), std::nullopt);
  ASSERT_TRUE(write_install_attempts(dir.path(), {.version = {0, 9, 12}, .count = 3, .last = 1'797'000'000,
                                                  .outcome_pending = true}));
  // The record is four space-separated fields, with "pending" for an outcome still to be read.
  EXPECT_EQ(read_file(dir / "attempts"), "0.9.12 3 1797000000 pending");
  const auto read = read_install_attempts(dir.path()).value();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, (versions::Version{0, 9, 12}));
  EXPECT_EQ(read->count, 3u);
  EXPECT_EQ(read->last, 1'797'000'000);
  EXPECT_TRUE(read->outcome_pending);
  EXPECT_FALSE(read->again);
  ASSERT_TRUE(write_install_attempts(dir.path(), {.version = {0, 9, 12}, .count = 4, .last = 1'797'000'000,
                                                  .outcome_pending = true, .again = true}));
  // A re-installation's record ends in "again" in place of "pending".
  EXPECT_EQ(read_file(dir / "attempts"), "0.9.12 4 1797000000 again");
  EXPECT_TRUE(read_install_attempts(dir.path()).value()->again);
  // A missing word, an unknown word, a two-number version, a negative count, a bad time and a
  // doubled space each read as no record.
  for (const std::string text : {"", "0.9.12 3 1797000000", "0.9.12 3 1797000000 done", "0.9 3 1797000000 logged",
                                 "0.9.12 -3 1797000000 logged", "0.9.12 3 17970x logged", "0.9.12  3 1797000000 logged"}) {
    write_file(dir / "attempts", text);
    EXPECT_EQ(read_install_attempts(dir.path()).value(), std::nullopt) << text;
  }
  fs::remove(dir / "attempts");
  fs::create_directory(dir / "attempts");
  // A directory in the record's place is an error, not an absent record.
  EXPECT_EQ(read_install_attempts(dir.path()).error(), "Invalid argument (os error 22)");
}

TEST(InstallLog, TheLatestRunsErrorLine) {
  test::TempDir dir;
  const struct {
    std::string log;
    bool wrote;
    std::optional<std::string> error;
  } cases[] = {
      {"", false, std::nullopt},
      {"== 2026-12-11T14:40:00Z install 0.5.4\n", false, std::nullopt},
      // Only the latest run counts.
      {"E: an earlier run's\n== 2026-12-11T14:40:00Z install 0.5.4\nSetting up kestovane-agent (0.5.4) ...\n", true,
       std::nullopt},
      {"== t install 0.5.4\nSetting up kestovane-agent (0.5.4) ...\n"
       "dpkg: error processing package kestovane-agent (--configure):\n"
       " installed kestovane-agent package post-installation script subprocess returned error exit status 1\n"
       "Errors were encountered while processing:\n kestovane-agent\nE: Sub-process /usr/bin/dpkg returned an error "
       "code (1)\n",
       true,
       "dpkg: error processing package kestovane-agent (--configure): installed kestovane-agent package "
       "post-installation script subprocess returned error exit status 1"},
      // dpkg's error after a progress display ends in a carriage return.
      {"== t install 0.6.0\nUnpacking kestovane-agent (0.6.0) over (0.5.3) ...\n"
       "dpkg: error processing archive /var/lib/Kestovane/updates/pending.deb (--unpack):\r\n"
       " cannot copy extracted data for './usr/lib/kestovane/kvx-agent' to '/usr/lib/kestovane/kvx-agent.dpkg-new': "
       "failed to write (No space left on device)\nE: Sub-process /usr/bin/dpkg returned an error code (1)\n",
       true,
       "dpkg: error processing archive /var/lib/Kestovane/updates/pending.deb (--unpack): cannot copy extracted data "
       "for './usr/lib/kestovane/kvx-agent' to '/usr/lib/kestovane/kvx-agent.dpkg-new': failed to write (No space "
       "left on device)"},
      {"== t install 0.5.5\nE: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 7 (apt-get)\n"
       "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?\n",
       true, "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?"},
      {"== t repair\ndpkg: error: dpkg frontend lock was locked by another process with pid 7\n", true,
       "dpkg: error: dpkg frontend lock was locked by another process with pid 7"},
      // An unpack cut short has no error line, however it reads.
      {"== t install 0.9.2\n(Reading database ... 5%\r(Reading database ... 100%\rUnpacking kestovane-agent (0.9.2) "
       "over (0.9.1) ...",
       true, std::nullopt},
      // No mark within the log's end: its whole lines are the run's.
      {std::string(70000, 'x') + "\nE: the end\n", true, "E: the end"},
  };
  for (const auto& c : cases) {
    write_file(dir / "install.log", c.log);
    // wrote says whether the latest run wrote anything after its mark; error is its error line, if
    // any.
    const auto ending = last_run_ending(dir.path());
    EXPECT_EQ(ending.wrote, c.wrote) << c.log.substr(0, 80);
    EXPECT_EQ(ending.error, c.error) << c.log.substr(0, 80);
  }
  EXPECT_EQ(run_ending_text({.wrote = true, .error = "E: x"}), "the installer's last error: E: x");
  // A run that wrote but left no error line reads as interrupted.
  EXPECT_EQ(run_ending_text({.wrote = true, .error = std::nullopt}), "the installer was interrupted");
  // A run that wrote nothing has no text to add to an outcome.
  EXPECT_EQ(run_ending_text({.wrote = false, .error = std::nullopt}), std::nullopt);
}

}  // namespace
}  // namespace kvx::update_staging
