/*
 * Tests the release check: check_release_record's field rules, their order and its version floor;
 * parse_release_envelope; and update_check run end to end against fakes. In update_check, the fake
 * backend answers a release request with a certificate and a signed envelope. The record is judged
 * against a ReleaseContext built from dpkg's installed version and the last_accepted floor. An
 * accepted package is downloaded, its size and hash are checked and it is staged under updates.
 * The launcher is then handed the installer job. The fixture reads back the update.log lines
 * without their leading time text, and because the fake clock is fixed, every line starts with
 * kNowText.
 */
#include "release_check/update_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "build_settings/build_settings.h"
#include "crypto/p256.h"
#include "device_key/signer.h"
#include "integrity/file_signature.h"
#include "platform/linux/package_version.h"
#include "release_check/release_record.h"
#include "signed_envelope/signed_envelope.h"
#include "support/code_signing.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/fake_launcher.h"
#include "support/fake_package_database.h"
#include "support/temp_dir.h"
#include "support/test_signing.h"

namespace kvx::release_check {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::read_file;
using test::write_file;

// The fake clock's wall time: 2026-12-11T14:40:00Z.
constexpr std::int64_t kNow = 1'797'000'000LL * 1'000'000'000;
// The RFC 3339 text of kNow, used as a timestamp that is not after the clock and as the prefix of
// every log line.
constexpr std::string_view kNowText = "2026-12-11T14:40:00Z";

// One key for all tests, derived from a fixed label, so certificates and envelopes made in
// different tests agree.
const test::TestSigningKey& working_key() {
  static const auto key = test::TestSigningKey::from_label("kvx test release working key");
  return key;
}

// Writes two lowercase hex digits per byte, high half first; a byte 0xa5 gives "a5".
std::string hex_of(const crypto::Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : digest) text.append({kDigits[byte >> 4], kDigits[byte & 15]});
  return text;
}

// A record that passes every rule for the default context: its size and sha256 match the given
// bytes, 0.5.4 upgrades from the installed 0.5.3 and the validity window encloses kNow.
json record_for(std::string_view package) {
  return {{"schema_version", 1},
          {"product", "kvx-agent"},
          {"version", "0.5.4"},
          {"minimum_from_version", "0.5.0"},
          {"file_name", "kvx-agent_0.5.4.msi"},
          {"size", package.size()},
          {"sha256", hex_of(crypto::sha256(package))},
          {"release_channel", "stable"},
          {"created_at", "2026-12-10T00:00:00Z"},
          {"expires_at", "2026-12-20T00:00:00Z"}};
}

// As the record arrives: read from text, so non-negative integers are unsigned ones.
json from_server(const json& record) { return json::parse(record.dump()); }

// Certifies the working key for the given purpose under the given root, with a validity window
// around the fake clock's time.
json certificate(std::string_view purpose = signed_envelope::kReleaseSigning,
                 const test::TestSigningKey& root = test::test_release_root()) {
  return json::parse(test::signed_certificate_text(
      test::working_key_cert(working_key(), purpose, "2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z"), root));
}

// Signs the record as a "release" envelope with the given key; a different key yields a signature
// no certificate vouches for.
json envelope(const json& record, const test::TestSigningKey& key = working_key()) {
  return json::parse(test::signed_envelope_text("release", record, key));
}

// The two members update_check expects in the server's answer.
json answer_of(const json& record) { return {{"certificate", certificate()}, {"release", envelope(record)}}; }

// An agent that dpkg records as `installed`, and the floor.
ReleaseContext context_of(std::string installed = "0.5.3", std::optional<versions::Version> floor = std::nullopt,
                          bool complete = true) {
  // Installed is dpkg's version text; complete false models a package whose files are in place but
  // that never finished configuring.
  return {.now = kNow,
          .installed = {.version = std::move(installed), .complete = complete},
          .floor = floor,
          .order = platform::os::compare_debian_versions};
}

TEST(ReleaseRecord, ChecksRunInTheirOrder) {
  // Every rule broken at once; each fix uncovers the next rule's refusal.
  json record = {{"schema_version", 2},  {"product", "kvx-agent-ui"}, {"version", "0.5"},
                 {"minimum_from_version", "0.5"}, {"file_name", "a.MSI"}, {"size", 0},
                 {"sha256", std::string(64, 'A')}, {"release_channel", 5},     {"created_at", "x"},
                 {"expires_at", "y"},    {"extra", 1}};
  // Each step names the refusal expected now and the edit that clears it, so the loop proves the
  // checks run in this order.
  const struct {
    std::string refusal;
    std::function<void(json&)> fix;
  } steps[] = {
      {"release fields do not match schema", [](json& r) { r.erase("extra"); }},
      {"field has wrong type", [](json& r) { r["release_channel"] = "nightly"; }},
      {"unsupported release schema version", [](json& r) { r["schema_version"] = 1; }},
      {"release is for another product", [](json& r) { r["product"] = "kvx-agent"; }},
      {"invalid version", [](json& r) { r["version"] = "0.5.3"; }},
      {"invalid version", [](json& r) { r["minimum_from_version"] = "0.5.4"; }},
      {"file_name must be a plain .msi name", [](json& r) { r["file_name"] = ".msi"; }},
      {"package size out of range", [](json& r) { r["size"] = 10; }},
      {"sha256 must be 64 lowercase hex chars", [](json& r) { r["sha256"] = std::string(64, 'a'); }},
      {"unknown release channel", [](json& r) { r["release_channel"] = "canary"; }},
      {"invalid timestamp", [](json& r) { r["created_at"] = kNowText; }},
      {"invalid timestamp", [](json& r) { r["expires_at"] = kNowText; }},
      {"expires_at must be after created_at", [](json& r) { r["created_at"] = "2026-12-01T00:00:00Z"; }},
      {"release metadata expired", [](json& r) { r["expires_at"] = "2026-12-11T14:40:00.000000001Z"; }},
      {"rollback or replay: version not newer than installed/last accepted", [](json& r) { r["version"] = "0.5.4"; }},
      {"installed version too old to upgrade directly", [](json& r) { r["minimum_from_version"] = "0.5.3"; }},
  };
  // The default context has 0.5.3 installed and no floor, which is what makes 0.5.3 a replay and a
  // minimum of 0.5.4 too high.
  const auto context = context_of();
  for (const auto& step : steps) {
    auto checked = check_release_record(from_server(record), context);
    ASSERT_FALSE(checked) << record.dump();
    EXPECT_EQ(checked.error(), step.refusal) << record.dump();
    // The fix is applied only after the refusal is checked, so the next pass meets the following
    // rule.
    step.fix(record);
  }
  // After all sixteen fixes, the record is valid with edge values: a bare ".msi" name, the
  // "canary" channel and a size of 10.
  auto accepted = check_release_record(from_server(record), context);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->file_name, ".msi");
  EXPECT_EQ(accepted->release_channel, "canary");
  EXPECT_EQ(accepted->size, 10u);
  // Sixty-four lowercase "a" characters parse to 32 bytes of 0xaa.
  crypto::Digest all_aa;
  all_aa.fill(0xaa);
  EXPECT_EQ(accepted->sha256, all_aa);
  // The expiry one nanosecond after the clock is kept to the nanosecond.
  EXPECT_EQ(accepted->expires_at, kNow + 1);
  EXPECT_EQ(accepted->version, (versions::Version{0, 5, 4}));
}

// A minus zero is read as a signed integer; it is judged as the zero that the canonical form, which
// the signature covers, writes for it.
TEST(ReleaseRecord, MinusZeroIsJudgedAsItsCanonicalZero) {
  // For each key, the record's text carries "-0" where the number was, so the parser sees a signed
  // zero where other tests send unsigned numbers.
  const auto context = context_of();
  for (const std::string_view key : {"schema_version", "size"}) {
    // A number the record holds nowhere else stands in for the minus zero in its text.
    auto with_mark = record_for("package");
    // The marker digits occur only in this member, so find locates the exact spot to rewrite.
    with_mark[std::string(key)] = 987654321;
    const auto marked = with_mark.dump();
    const auto at = marked.find("987654321");
    std::ostringstream text;
    // The offset of 9 skips the nine marker digits.
    text << marked.substr(0, at) << "-0" << marked.substr(at + 9);
    const auto record = json::parse(text.str());
    const auto checked = check_release_record(record, context);
    // The same record after the canonical encoding, which writes the signed zero as plain 0, must
    // be refused with the same text.
    const auto canonical = check_release_record(json::parse(signed_envelope::canonical_json_bytes(record)), context);
    ASSERT_FALSE(checked) << text.str();
    ASSERT_FALSE(canonical) << text.str();
    EXPECT_EQ(checked.error(), canonical.error()) << text.str();
    // Zero is below the size range and is not schema version 1.
    EXPECT_EQ(checked.error(), key == "size" ? "package size out of range" : "unsupported release schema version");
  }
}

// Each case edits one field of a valid record; an empty refusal means the record must be accepted.
TEST(ReleaseRecord, FieldRules) {
  const std::string package = "package";
  const struct {
    std::function<void(json&)> change;
    std::optional<versions::Version> floor;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {[](json& r) { r["product"] = "kvx\tagent"; }, {}, "field must be printable ASCII"},
      {[](json& r) { r.erase("product"); r["products"] = "kvx-agent"; }, {}, "field has wrong type"},
      {[](json& r) { r.erase("size"); r["length"] = 7; }, {}, "field has wrong type"},
      {[](json& r) { r["schema_version"] = "1"; }, {}, "field has wrong type"},
      {[](json& r) { r["schema_version"] = 1.0; }, {}, "field has wrong type"},
      {[](json& r) { r["schema_version"] = -1; }, {}, "field has wrong type"},
      {[](json& r) { r["file_name"] = "a/b.msi"; }, {}, "file_name must be a plain .msi name"},
      // A backslash never reaches the name rule: printable text excludes it.
      {[](json& r) { r["file_name"] = "a\\b.msi"; }, {}, "field must be printable ASCII"},
      {[](json& r) { r["file_name"] = "c:b.msi"; }, {}, "file_name must be a plain .msi name"},
      {[](json& r) { r["file_name"] = "b.msix"; }, {}, "file_name must be a plain .msi name"},
      {[](json& r) { r["size"] = 536'870'913; }, {}, "package size out of range"},
      {[](json& r) { r["size"] = 536'870'912; }, {}, ""},
      {[](json& r) { r["size"] = 1.5; }, {}, "field has wrong type"},
      {[](json& r) { r["size"] = "100"; }, {}, "field has wrong type"},
      {[](json& r) { r["size"] = -7; }, {}, "field has wrong type"},
      {[](json& r) { r["sha256"] = std::string(63, 'a'); }, {}, "sha256 must be 64 lowercase hex chars"},
      {[](json& r) { r["sha256"] = "A" + std::string(63, 'a'); }, {}, "sha256 must be 64 lowercase hex chars"},
      {[](json& r) { r["sha256"] = "g" + std::string(63, 'a'); }, {}, "sha256 must be 64 lowercase hex chars"},
      {[](json& r) { r["release_channel"] = "Stable"; }, {}, "unknown release channel"},
      {[](json& r) { r["release_channel"] = "beta"; }, {}, ""},
      {[](json& r) { r["created_at"] = "2026-12-10T00:00:60Z"; }, {}, "invalid timestamp"},
      {[](json& r) { r["expires_at"] = "2026-12-10 01:00:00+01:00"; }, {}, "expires_at must be after created_at"},
      {[](json& r) { r["version"] = "0.5.3"; }, {}, "rollback or replay: version not newer than installed/last accepted"},
      {[](json& r) { r["version"] = "0.5.9"; }, versions::Version{0, 6, 0},
       "rollback or replay: version not newer than installed/last accepted"},
      {[](json& r) { r["version"] = "0.6.1"; }, versions::Version{0, 6, 0}, ""},
      {[](json& r) { r["version"] = "0.5.4"; }, versions::Version{0, 1, 0}, ""},
      {[](json& r) { r["minimum_from_version"] = "0.5.4"; }, {}, "installed version too old to upgrade directly"},
      {[](json& r) { r["minimum_from_version"] = "0.5.3"; }, {}, ""},
  };
  // Every case starts from a fresh record, so edits never leak from one case into the next.
  for (const auto& c : cases) {
    auto record = record_for(package);
    c.change(record);
    // from_server makes non-negative numbers unsigned, as the server's text would, so the type
    // rules see what they do in use.
    auto checked = check_release_record(from_server(record), context_of("0.5.3", c.floor));
    EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal) << record.dump();
  }
}

// A release equal to the floor is accepted as a retry only while dpkg's version is below it or
// unfinished; anything below the floor, or not above a newer installed version, is a replay.
TEST(ReleaseRecord, FloorVersionIsRetriedOnlyWhileTheAgentIsOlderOrUnfinished) {
  constexpr std::string_view kReplay = "rollback or replay: version not newer than installed/last accepted";
  const struct {
    std::string installed;  // as dpkg records it
    std::optional<versions::Version> floor;
    std::string version;
    std::string refusal;  // empty: accepted
    bool retry = false;
    bool complete = true;
  } cases[] = {
      {"0.5.3", versions::Version{0, 5, 4}, "0.5.4", "", true},
      {"0.5.3", versions::Version{0, 6, 0}, "0.6.0", "", true},
      {"0.5.3", versions::Version{0, 5, 4}, "0.5.5", ""},
      {"0.5.3", std::nullopt, "0.5.4", ""},
      // The floor's version is installed: it did install.
      {"0.5.4", versions::Version{0, 5, 4}, "0.5.4", std::string(kReplay)},
      // Its files are in place but it never configured (a failing postinst): it is run again.
      {"0.5.4", versions::Version{0, 5, 4}, "0.5.4", "", true, false},
      // Below the floor stays a rollback.
      {"0.5.3", versions::Version{0, 5, 4}, "0.5.3", std::string(kReplay)},
      {"0.5.3", versions::Version{0, 6, 0}, "0.5.9", std::string(kReplay)},
      // An agent newer than the floor (installed by hand) takes no older or equal release, even
      // unfinished.
      {"0.5.6", versions::Version{0, 5, 4}, "0.5.4", std::string(kReplay)},
      {"0.5.6", versions::Version{0, 5, 4}, "0.5.4", std::string(kReplay), false, false},
      {"0.5.6", versions::Version{0, 5, 4}, "0.5.6", std::string(kReplay)},
      {"0.5.3", std::nullopt, "0.5.3", std::string(kReplay)},
      // dpkg's order: an epoch outranks any release without one, a pre-release is older.
      {"1:0.9.13", versions::Version{0, 9, 13}, "0.9.14", std::string(kReplay)},
      {"0.9.12~rc1", versions::Version{0, 9, 12}, "0.9.12", "", true},
      {"0.9.12~rc1", std::nullopt, "0.9.12", ""},
      {"0.5.3-2", std::nullopt, "0.5.4", ""},
  };
  // Each case sets the record's version and checks both the refusal text and whether acceptance
  // was flagged as a retry.
  for (const auto& c : cases) {
    auto record = record_for("package");
    record["version"] = c.version;
    auto checked = check_release_record(from_server(record), context_of(c.installed, c.floor, c.complete));
    // The label names installed, completeness, floor and version, so a failing case can be told
    // apart in the output.
    const auto label = c.installed + (c.complete ? "" : " unfinished") + " " + (c.floor ? c.floor->text() : "-") + " " +
                       c.version;
    EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal) << label;
    // A refused record counts as no retry.
    EXPECT_EQ(checked && checked->retry, c.retry) << label;
  }

  // A retry still needs an installed version the release upgrades from, in dpkg's order too.
  auto record = record_for("package");
  // Raising the minimum to 0.5.4 shows that the retry path still applies the upgrade-from rule.
  record["minimum_from_version"] = "0.5.4";
  EXPECT_EQ(check_release_record(from_server(record), context_of("0.5.3", versions::Version{0, 5, 4})).error(),
            "installed version too old to upgrade directly");
  // In dpkg's order a tilde version sorts before its release, so "0.5.4~rc1" is below the minimum
  // of 0.5.4.
  EXPECT_EQ(check_release_record(from_server(record), context_of("0.5.4~rc1")).error(),
            "installed version too old to upgrade directly");
  record["version"] = "0.5.5";
  // A Debian revision sorts after the bare version, so "0.5.4-1" meets the minimum and 0.5.5 is
  // accepted.
  EXPECT_TRUE(check_release_record(from_server(record), context_of("0.5.4-1")));
}

// Signed 64-bit nanoseconds reach only a few centuries either side of the epoch; these times lie
// beyond that and must still order exactly, down to one nanosecond.
TEST(ReleaseRecord, TimesCompareExactlyOutsideThe64BitNanosecondRange) {
  const struct {
    std::string created_at;
    std::string expires_at;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"2300-01-01T00:00:00Z", "2300-01-02T00:00:00Z", ""},
      {"2300-01-01T00:00:00Z", "2300-01-01T00:00:00.000000001Z", ""},
      {"2300-01-02T00:00:00Z", "2300-01-01T00:00:00Z", "expires_at must be after created_at"},
      {"2300-01-01T00:00:00Z", "2300-01-01T00:00:00Z", "expires_at must be after created_at"},
      {"9999-12-30T00:00:00Z", "9999-12-31T23:59:59Z", ""},
      {"2026-12-10T00:00:00Z", "2400-01-01T00:00:00Z", ""},
      {"1600-01-01T00:00:00Z", "2300-01-01T00:00:00Z", ""},
      {"1600-01-01T00:00:00Z", "1650-01-01T00:00:00Z", "release metadata expired"},
      {"1650-01-01T00:00:00Z", "1600-01-01T00:00:00Z", "expires_at must be after created_at"},
  };
  // Only the two timestamps change; the rest of the record stays valid.
  for (const auto& c : cases) {
    auto record = record_for("package");
    record["created_at"] = c.created_at;
    record["expires_at"] = c.expires_at;
    auto checked = check_release_record(from_server(record), context_of());
    EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal) << c.created_at << " " << c.expires_at;
  }
}

// Sixty-four bytes encode to 88 base64 characters; the cases cut or shorten that, give the
// signature the wrong type, add a third member or make release or the whole text something other
// than an object.
TEST(ReleaseEnvelope, OnlyARecordAndA64ByteSignature) {
  const std::string signature = test::base64(std::string(64, 's'));
  EXPECT_TRUE(parse_release_envelope(R"({"release":{},"signature":")" + signature + "\"}"));
  // Every malformed shape gives the same refusal text.
  for (const std::string& text : std::vector<std::string>{
           R"({"release":{}})",
           R"({"release":[],"signature":")" + signature + "\"}",
           R"({"release":{},"signature":")" + test::base64(std::string(63, 's')) + "\"}",
           R"({"release":{},"signature":")" + signature.substr(0, 84) + "=\"}",
           R"({"release":{},"signature":")" + signature + "\",\"x\":1}",
           R"({"release":{},"signature":7})",
           std::string("[]"),
       }) {
    EXPECT_EQ(parse_release_envelope(text).error(), "malformed envelope") << text;
  }
}

// A fixed scalar gives the same software device key in every run.
device_key::DeviceKey software_key() {
  const std::string scalar(32, '\x11');
  return device_key::DeviceKey(device_key::SoftwareDeviceKey{crypto::secret_of(scalar),
                                                             *crypto::p256::SigningKey::from_scalar(scalar)});
}

// Each test gets its own temporary agent folder, a signed package already served at the package
// path, and fakes for the clock, backend, launcher and dpkg.
class UpdateCheckTest : public ::testing::Test {
 protected:
  // The package is signed on disk and read back, so package_ holds the exact bytes the record's
  // size and hash must describe.
  UpdateCheckTest() {
    fs::create_directories(dir_ / "logs");
    write_file(dir_ / "package", test::unsigned_package("package bytes"));
    test::sign_files("signer", {dir_ / "package"});
    package_ = read_file(dir_ / "package");
    backend_.script("/v1/devices/release/package", {.status = 200, .headers = {}, .body = package_});
  }

  // The update.log lines without their time text.
  std::vector<std::string> check(const std::string& answer_text, const ReleaseTrust& trust = {}) {
    // Scripts the release answer and then runs one check.
    backend_.script_json("/v1/devices/release", answer_text);
    return check_again(trust);
  }
  std::vector<std::string> check(const json& answer) { return check(answer.dump()); }
  // Runs a check with whatever answer is already scripted, removing the previous update.log first
  // so only this run's lines are returned.
  std::vector<std::string> check_again(const ReleaseTrust& trust = {}) {
    fs::remove(dir_ / "logs" / "update.log");
    update_staging::Installer installer{.files = update_staging::disk_package_files(),
                                        .signer_organization = integrity::package_signer_organization,
                                        .expected_organization = std::string(build_settings::signer_organization()),
                                        .launcher = launcher_,
                                        .packages = packages_,
                                        .clock = clock_,
                                        .sleeper = sleeper_};
    // Runs with the fake installer pieces; its outcome is observed only through the log, the files
    // it leaves and the fakes' records.
    update_check(dir_.path(), link_, installer, trust);
    std::vector<std::string> lines;
    if (!fs::exists(dir_ / "logs" / "update.log")) return lines;
    const auto text = read_file(dir_ / "logs" / "update.log");
    // Only newline-terminated lines are taken; each must start with the clock's text and a blank,
    // which is cut off.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const auto line = text.substr(start, end - start);
      EXPECT_TRUE(line.starts_with(std::string(kNowText) + " ")) << line;
      lines.push_back(line.substr(kNowText.size() + 1));
    }
    return lines;
  }
  // Collects the bodies of package downloads, so tests can tell whether and how often a package
  // was fetched.
  std::vector<std::string> package_requests() const {
    std::vector<std::string> targets;
    for (const auto& request : backend_.requests()) {
      if (request.target == update_staging::kPackagePath) targets.push_back(request.body);
    }
    return targets;
  }

  // The members are built in this order: link_ uses backend_, signer_ and clock_, and sleeper_
  // uses clock_, so those are declared first.
  test::TempDir dir_;
  test::FakeClock clock_;
  test::FakeSleeper sleeper_{clock_};
  device_key::DeviceKeySigner signer_{software_key()};
  test::FakeBackend backend_;
  server_link::ServerLink link_{backend_.base_url(), signer_, "-----BEGIN CERTIFICATE-----\n", clock_};
  test::FakeLauncher launcher_;
  test::FakePackageDatabase packages_;
  std::string package_;
};

// A full pass: one log line, the package staged, the floor raised, one installer job and exactly
// two requests.
TEST_F(UpdateCheckTest, AcceptedReleaseIsDownloadedStagedAndInstalled) {
  EXPECT_THAT(check(answer_of(record_for(package_))), ElementsAre("installing 0.5.4"));
  // The staged file holds the served bytes unchanged.
  EXPECT_EQ(read_file(dir_ / "updates" / "pending.msi"), package_);
  EXPECT_EQ(read_file(dir_ / "updates" / "last_accepted"), "0.5.4");
  ASSERT_EQ(launcher_.jobs.size(), 1u);
  EXPECT_EQ(launcher_.jobs[0].command.back(), (dir_ / "updates" / "pending.deb").string());

  // The release request carries an empty JSON object, and the package is fetched only after it.
  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/devices/release");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[1].target, "/v1/devices/release/package");

  // The floor now holds 0.5.4: once dpkg has 0.5.4 installed, the run's outcome is said and the
  // same release is a replay.
  packages_.answer = test::package_record("0.5.4");
  // The next check first reports the earlier run's outcome, then refuses the same release as a
  // replay; no second job is started.
  EXPECT_THAT(check_again(),
              ElementsAre("update 0.5.4 installed",
                          "release refused: rollback or replay: version not newer than installed/last accepted"));
  EXPECT_EQ(launcher_.jobs.size(), 1u);
}

// Floor 0.5.4 with dpkg still at 0.5.3 makes the same release a retry: it is downloaded once more
// and handed to the launcher again.
TEST_F(UpdateCheckTest, AnAcceptedReleaseThatDidNotInstallIsHandedOverAgain) {
  // Floor raised, installer never run: the agent still is 0.5.3.
  fs::create_directories(dir_ / "updates");
  // The floor is the last accepted version, stored as plain text.
  write_file(dir_ / "updates" / "last_accepted", "0.5.4");
  EXPECT_THAT(check(answer_of(record_for(package_))), ElementsAre("installing 0.5.4 (retry)"));
  EXPECT_EQ(read_file(dir_ / "updates" / "pending.msi"), package_);
  EXPECT_EQ(read_file(dir_ / "updates" / "last_accepted"), "0.5.4");
  ASSERT_EQ(launcher_.jobs.size(), 1u);
  EXPECT_EQ(launcher_.jobs[0].command.back(), (dir_ / "updates" / "pending.deb").string());
  EXPECT_THAT(package_requests(), ElementsAre("{}"));
}

// On a retry the log names how the installer's previous run ended, read from install.log before
// the new run writes to it.
TEST_F(UpdateCheckTest, ARetrySaysHowTheInstallersLastRunEnded) {
  fs::create_directories(dir_ / "updates");
  write_file(dir_ / "updates" / "last_accepted", "0.5.4");
  // Of the two error lines, the last one is quoted.
  write_file(dir_ / "logs" / "install.log",
             "== 2026-12-11T08:00:00Z install 0.5.4\nReading package lists...\n"
             "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 7 (python3)\n"
             "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?\n");
  // The new run writes its own lines at once: the retry line was read before them.
  EXPECT_THAT(check(answer_of(record_for(package_))),
              ElementsAre("installing 0.5.4 (retry; the installer's last error: E: Unable to acquire the dpkg frontend "
                          "lock (/var/lib/dpkg/lock-frontend), is another process using it?)"));
  ASSERT_EQ(launcher_.jobs.size(), 1u);
  // The new job logs into the same install.log the retry line was read from.
  EXPECT_EQ(launcher_.jobs[0].log, dir_ / "logs" / "install.log");
  // A run cut short says so, whatever its last line reads like.
  fs::remove(dir_ / "updates" / "attempts");
  // The attempts file is removed so this check is again a first attempt at the retry; the log has
  // no closing line for the run.
  write_file(dir_ / "logs" / "install.log",
             "== 2026-12-11T08:00:00Z install 0.5.4\nUnpacking kestovane-agent (0.5.4) over (0.5.3) ...\n");
  EXPECT_THAT(check(answer_of(record_for(package_))),
              ElementsAre("installing 0.5.4 (retry; the installer was interrupted)"));
  // A first installation says nothing of an earlier run.
  fs::remove(dir_ / "updates" / "last_accepted");
  fs::remove(dir_ / "updates" / "attempts");
  // Without last_accepted or attempts there is no earlier run to report.
  EXPECT_THAT(check(answer_of(record_for(package_))), ElementsAre("installing 0.5.4"));
}

// dpkg's record, not the running program, says what is installed.
TEST_F(UpdateCheckTest, TheInstalledVersionIsDpkgsInItsOrder) {
  // An epoch makes 1:0.5.3 outrank 0.5.4, so the release is a replay.
  packages_.answer = test::package_record("1:0.5.3");
  EXPECT_THAT(check(answer_of(record_for(package_))),
              ElementsAre("release refused: rollback or replay: version not newer than installed/last accepted"));
  // A Debian revision still sorts below 0.5.4, so the release installs.
  packages_.answer = test::package_record("0.5.3-2");
  EXPECT_THAT(check(answer_of(record_for(package_))), ElementsAre("installing 0.5.4"));
  // Removed but not purged: the agent's own version counts.
  fs::remove_all(dir_ / "updates");
  // With only config files left, dpkg's 0.5.9 is ignored and the agent's own version counts, so
  // 0.5.4 installs.
  packages_.answer = test::package_record("0.5.9", platform::PackageRecord::Status::config_files);
  EXPECT_THAT(check(answer_of(record_for(package_))), ElementsAre("installing 0.5.4"));
  // A failing dpkg query ends the check with its error and no job.
  packages_.answer = fail("dpkg-query: exit status 2");
  EXPECT_THAT(check(answer_of(record_for(package_))),
              ElementsAre("installation state unreadable: dpkg-query: exit status 2"));
  // Only the two accepted checks above started jobs.
  EXPECT_EQ(launcher_.jobs.size(), 2u);
}

// What an earlier installation left must be settled before a release is even asked for.
TEST_F(UpdateCheckTest, NoReleaseIsAskedForUntilTheLastInstallationIsSettled) {
  // An attempts record marked pending makes the check ask first whether that installation has
  // settled.
  fs::create_directories(dir_ / "updates");
  write_file(dir_ / "updates" / "attempts", "0.5.4 1 1797000000 pending");
  // While the earlier job still runs, the check is deferred.
  launcher_.running = [](std::string_view) -> Result<bool> { return true; };
  EXPECT_THAT(check(answer_of(record_for(package_))), ElementsAre("update check deferred: an installation is still running"));
  launcher_.running = [](std::string_view) -> Result<bool> { return false; };
  // A busy package manager also defers the check.
  packages_.state_answer = [] { return Result<platform::PackageManagerState>(platform::PackageManagerState::busy); };
  EXPECT_THAT(check_again(), ElementsAre("update check deferred: the package manager is in use"));
  // A repair that failed leaves the package manager unusable: said once, by the repair.
  packages_.state_answer = [] {
    return Result<platform::PackageManagerState>(platform::PackageManagerState::interrupted);
  };
  // An interrupted package manager triggers a repair; when it stays interrupted one failure line
  // quotes the error its run left.
  EXPECT_THAT(check_again(), ElementsAre("repairing an interrupted package installation",
                                         "repair failed: the package manager is still interrupted; the installer's "
                                         "last error: E: written by the new run"));
  // No release was requested in any of the three runs.
  EXPECT_TRUE(backend_.requests().empty());
}

// Even for a retry, served bytes that differ from the record's size or hash are refused before
// anything is staged or run.
TEST_F(UpdateCheckTest, ARetryNeverRunsBytesOtherThanTheRecordNames) {
  fs::create_directories(dir_ / "updates");
  write_file(dir_ / "updates" / "last_accepted", "0.5.4");
  auto other = package_;
  // Flipping one bit keeps the size but changes the hash.
  other[other.size() / 2] ^= 1;
  const std::pair<std::string, std::string> cases[] = {
      {other, "release refused: package hash mismatch"},
      {package_ + "x", "release refused: package size mismatch"},
      {package_.substr(1), "release refused: package size mismatch"},
  };
  for (const auto& [served, line] : cases) {
    backend_.script("/v1/devices/release/package", {.status = 200, .headers = {}, .body = served});
    EXPECT_THAT(check(answer_of(record_for(package_))), ElementsAre(line));
    // Neither the staged file nor its temporary file is left behind, and the floor is unchanged.
    EXPECT_FALSE(fs::exists(dir_ / "updates" / "pending.msi"));
    EXPECT_FALSE(fs::exists(dir_ / "updates" / "pending.tmp"));
    EXPECT_EQ(read_file(dir_ / "updates" / "last_accepted"), "0.5.4");
  }
  EXPECT_TRUE(launcher_.jobs.empty());
}

// Answers that lack either member as an object count as nothing offered, not as an error.
TEST_F(UpdateCheckTest, NothingOfferedLeavesNoLine) {
  for (const std::string answer : {R"({})", R"({"release":null,"certificate":null})", R"([])", R"("release")",
                                   R"({"certificate":{},"release":[]})", R"({"release":{}})"}) {
    EXPECT_THAT(check(answer), IsEmpty()) << answer;
  }
  EXPECT_THAT(package_requests(), IsEmpty());
}

// Each bad answer is refused with its own reason; none reaches a download or moves the floor.
TEST_F(UpdateCheckTest, EveryRefusalIsLoggedAndNothingIsDownloaded) {
  const auto record = record_for(package_);
  auto other_purpose = answer_of(record);
  other_purpose["certificate"] = certificate(signed_envelope::kModelSigning);
  auto other_root = answer_of(record);
  other_root["certificate"] = certificate(signed_envelope::kReleaseSigning, test::test_policy_root());
  auto other_key = answer_of(record);
  other_key["release"] = envelope(record, test::TestSigningKey::from_label("someone else"));
  auto changed_after_signing = answer_of(record);
  changed_after_signing["release"]["release"]["release_channel"] = "beta";
  auto short_signature = answer_of(record);
  short_signature["release"]["signature"] = test::base64(std::string(63, 's'));
  // Adding an eleventh member breaks the schema even though everything else is valid.
  auto eleven = record;
  eleven["notes"] = "x";
  auto expired = record;
  expired["expires_at"] = kNowText;
  auto replay = record;
  replay["version"] = "0.5.3";

  // The compact release text at exactly the limit passes the size check (and then fails as an
  // envelope with a third member); one byte more is too large.
  const auto padded = [&](std::size_t length) {
    // The release envelope's canonical size is measured with an empty pad, then the pad is filled
    // with exactly the difference, so the canonical text is length bytes long.
    auto answer = answer_of(record);
    answer["release"]["pad"] = "";
    // The pad holds only "p" characters, which need no escaping, so its canonical length equals
    // its character count.
    const auto size = signed_envelope::canonical_json_bytes(answer["release"]).size();
    answer["release"]["pad"] = std::string(length - size, 'p');
    return answer;
  };

  const std::pair<json, std::string> cases[] = {
      {other_purpose, "certificate: certificate purpose does not match"},
      {other_root, "certificate: signature not valid for root key"},
      {padded(8193), "release metadata too large"},
      {padded(8192), "malformed envelope"},
      {short_signature, "malformed envelope"},
      {other_key, "signature not valid for any trusted key"},
      {changed_after_signing, "signature not valid for any trusted key"},
      {answer_of(eleven), "release fields do not match schema"},
      {answer_of(expired), "release metadata expired"},
      {answer_of(replay), "rollback or replay: version not newer than installed/last accepted"},
  };
  // Each refusal is logged with the prefix "release refused: ".
  for (const auto& [answer, refusal] : cases) {
    EXPECT_THAT(check(answer), ElementsAre("release refused: " + refusal)) << answer.dump();
  }
  EXPECT_THAT(package_requests(), IsEmpty());
  // No refusal raises the floor.
  EXPECT_FALSE(fs::exists(dir_ / "updates" / "last_accepted"));
}

// The signature is made over the canonical bytes, while the text sent reverses member order, adds
// blanks and pretty-prints the certificate; it must still verify.
TEST_F(UpdateCheckTest, SignatureCoversTheCanonicalFormNotTheTextAsSent) {
  const auto record = record_for(package_);
  // Signed once over the canonical record; the envelope text built below differs from it byte for
  // byte.
  const auto signature = test::base64(working_key().sign(signed_envelope::canonical_json_bytes(record)));
  // Members in another order, with blanks, as a server might send them.
  std::string release = "{ \"signature\" : \"" + signature + "\",\n  \"release\": {";
  std::vector<std::string> members;
  // Inserting at the front reverses the members' order.
  for (const auto& [key, value] : record.items()) members.insert(members.begin(), "\"" + key + "\" : " + value.dump());
  for (std::size_t i = 0; i < members.size(); ++i) release += (i ? ",\n    " : "") + members[i];
  release += "} }";
  const std::string answer = R"({"release": )" + release + R"(, "certificate": )" + certificate().dump(2) + "}";
  EXPECT_THAT(check(answer), ElementsAre("installing 0.5.4"));
}

// An HTTP error or an unparsable body ends the check with one line.
TEST_F(UpdateCheckTest, FailuresBeforeTheAnswerEndTheCheck) {
  backend_.script_json("/v1/devices/release", "{}", 500);
  EXPECT_THAT(check_again(), ElementsAre("update check failed: HTTP 500"));
  backend_.script("/v1/devices/release", {.status = 200, .headers = {}, .body = "not json"});
  EXPECT_THAT(check_again(), ElementsAre("update check failed: malformed response"));

  // From here, the request count shows which failures happen before the release is asked for.
  const auto requests_before = backend_.requests().size();
  // An unreadable floor ends the check before any request is sent.
  write_file(dir_ / "updates" / "last_accepted", "0.6");
  EXPECT_THAT(check(answer_of(record_for(package_))),
              ElementsAre("rollback floor unreadable, no update: invalid version"));
  // A trailing newline is tolerated; a floor of 0.6.0 makes 0.5.4 a replay, and this is the one
  // extra request counted below.
  write_file(dir_ / "updates" / "last_accepted", "0.6.0\n");
  EXPECT_THAT(check_again(), ElementsAre("release refused: rollback or replay: version not newer than "
                                         "installed/last accepted"));
  EXPECT_EQ(backend_.requests().size(), requests_before + 1);

  fs::remove_all(dir_ / "updates");
  // A file where the updates folder belongs fails with the OS error before any request.
  write_file(dir_ / "updates", "a file where the folder belongs");
  EXPECT_THAT(check_again(), ElementsAre("updates directory: Not a directory (os error 20)"));
  EXPECT_EQ(backend_.requests().size(), requests_before + 1);
}

// An empty or non-hex root key, or an installed version that does not parse, ends the check with
// no log line, no request and no updates folder.
TEST_F(UpdateCheckTest, UnusableRootKeyOrInstalledVersionEndsSilently) {
  backend_.script_json("/v1/devices/release", answer_of(record_for(package_)).dump());
  const std::string not_hex(64, 'z');
  // Only the third trust has a usable root key; its installed version "0.5" is the part that
  // fails.
  const ReleaseTrust trusts[] = {{.root_key_hex = "", .installed_version = "0.5.3"},
                                 {.root_key_hex = not_hex, .installed_version = "0.5.3"},
                                 {.root_key_hex = build_settings::release_root_key_hex(), .installed_version = "0.5"}};
  for (const auto& trust : trusts) EXPECT_THAT(check_again(trust), IsEmpty());
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "updates"));
}

}  // namespace
}  // namespace kvx::release_check
