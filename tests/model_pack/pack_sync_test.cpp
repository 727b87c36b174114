/*
 * Tests sync_model_pack against the scripted backend of PackFixture, where a sync first asks
 * /v1/devices/pack-grant for an offer, checks the signed manifest, then downloads from
 * /v1/devices/pack and installs through the model store. Each test scripts the backend, runs one
 * or more syncs, and checks the returned outcome (NoPack, UpToDate, Installed, Refused or an
 * error), the request paths the backend saw, and the saved model state and files under root().
 * Where a test needs only one sync's requests it calls mark_requests() before scripting, since
 * request_paths() is then compared with just that sync's paths. Refusal texts are compared in
 * full, so a changed message fails these tests.
 */
#include "model_pack/pack_sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "model_pack/manifest.h"
#include "pack_fixture.h"
#include "support/fake_random.h"

namespace kvx::model_pack::test {
namespace {

using namespace std::chrono_literals;

// Builds the expected Installed outcome from a version triple so tests can compare a whole sync
// result with EXPECT_EQ.
PackSyncOutcome installed(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
  return Installed{{major, minor, patch}};
}
// Builds the expected Refused outcome; the text must match the refusal exactly.
PackSyncOutcome refused(std::string_view text) { return Refused{std::string(text)}; }

// Fixture whose helpers share the fixture's backend_, store_ and clock_, so successive calls in
// one test see each other's installs and recorded requests.
class PackSync : public PackFixture {
 protected:
  // Runs one sync as agent version 0.5.3 at the fixture clock's time: a manifest whose
  // minimum_agent_version is 0.5.3 is accepted and 0.5.4 is refused as too old.
  Result<PackSyncOutcome> sync() {
    return sync_model_pack(link_, store_, kvx::test::test_release_root().public_key(), {}, {0, 5, 3}, clock_.unix_nanoseconds(),
                           platform::os::system_random());
  }
  // An offer of the bytes that passes every check, then the outcome of the sync.
  Result<PackSyncOutcome> install(std::string_view bytes, std::string_view version) {
    script({.manifest = good_manifest(bytes, version)}, bytes);
    return sync();
  }
  // Asserts a refusal that happens before any download: the outcome text matches, the only request
  // was the grant, and the saved model state is unchanged.
  void expect_refused_before_download(const Offer& offer, std::string_view text) {
    mark_requests();
    script(offer, "model");
    // Snapshot of the state before the sync, so the last check proves the refusal wrote nothing.
    const auto before = model_store::load_model_state(root());
    EXPECT_EQ(sync(), refused(text)) << offer.manifest.dump();
    // Only the grant path may appear; a request to /v1/devices/pack here would mean the manifest
    // was fetched past a failed check.
    EXPECT_EQ(request_paths(), std::vector<std::string>{"/v1/devices/pack-grant"});
    EXPECT_EQ(model_store::load_model_state(root()), before);
  }
};

// Each answer lacks a usable offer (no members, a number for the grant, an array, a certificate
// that is not text, a manifest that is not an object) and is read as no pack rather than as a
// refusal or error.
TEST_F(PackSync, NothingOfferedIsNoPackWithoutFurtherRequests) {
  for (const char* answer : {"{}", R"({"grant":5})", "[]", R"({"grant":"g","certificate":{},"manifest":[]})",
                             R"({"grant":"g","certificate":"c","manifest":{}})"}) {
    mark_requests();
    backend_.script_json("/v1/devices/pack-grant", answer);
    EXPECT_EQ(sync(), PackSyncOutcome(NoPack{})) << answer;
    // One request per answer: without an offer the sync never tries the download.
    EXPECT_EQ(request_paths().size(), 1u);
  }
}

// HTTP failures on either request come back as an error "HTTP <status>", not as a Refused outcome.
TEST_F(PackSync, RequestFailuresAreErrors) {
  backend_.script_json("/v1/devices/pack-grant", R"({"error":"busy"})", 503);
  EXPECT_EQ(sync().error(), "HTTP 503");
  // A valid grant this time, so the second request is made and fails with 404.
  script({.manifest = good_manifest("model")}, "model");
  backend_.script_json("/v1/devices/pack", R"({"error":"gone"})", 404);
  EXPECT_EQ(sync().error(), "HTTP 404");
  // A failed download leaves no model file behind.
  EXPECT_TRUE(model_files().empty());
}

// A first install with no earlier state: the model becomes active, there is no previous one, and
// the floor last_accepted is set to the installed version.
TEST_F(PackSync, FirstInstallBecomesActiveWithItsFloor) {
  const auto bytes = model_bytes("good");
  ASSERT_EQ(install(bytes, "1.2.0"), installed(1, 2, 0));
  EXPECT_EQ(request_paths(), (std::vector<std::string>{"/v1/devices/pack-grant", "/v1/devices/pack"}));
  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The grant request carries an empty object; the download request carries the grant token the
  // fixture scripted, here "grant-1".
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[1].body, R"({"grant":"grant-1"})");

  const auto state = model_store::load_model_state(root());
  ASSERT_TRUE(state.active);
  // File names are "<model_id>-<version>", so model "m" at 1.2.0 is stored as m-1.2.0.onnx.
  EXPECT_EQ(state.active->file, "m-1.2.0.onnx");
  EXPECT_EQ(state.active->sha256, good_manifest(bytes)["sha256"]);
  EXPECT_EQ(state.previous, std::nullopt);
  EXPECT_EQ(state.last_accepted, (versions::Version{1, 2, 0}));
  // Opening the stored blob must give back the downloaded bytes.
  auto plain = model_store::open_model_blob(store_, *state.active);
  ASSERT_TRUE(plain);
  EXPECT_EQ(crypto::view(*plain), bytes);
}

// The same pack again, or an older one, is recognised before anything is verified or fetched.
TEST_F(PackSync, VersionNotAboveTheFloorIsUpToDateEvenUnsigned) {
  // Sets the floor to 1.2.0; offers of 1.2.0 (equal) and 1.1.9 (below) follow.
  ASSERT_EQ(install("one", "1.2.0"), installed(1, 2, 0));
  for (const char* version : {"1.2.0", "1.1.9"}) {
    mark_requests();
    // The manifest is not signed by the working key, yet the outcome is UpToDate, so the version
    // is compared with the floor before the signature is checked.
    script({.manifest = good_manifest("two", version), .signed_by_working_key = false}, "two");
    EXPECT_EQ(sync(), PackSyncOutcome(UpToDate{})) << version;
    EXPECT_EQ(request_paths().size(), 1u);
  }
}

// Each case alters one member of a good manifest and names the refusal it must produce; the cases
// pin which check runs first when a change breaks more than one rule.
TEST_F(PackSync, ManifestRulesRefuseInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    std::string text;
  };
  // Member count is checked before member names: "a tenth member" and "eight members" give a
  // schema mismatch, while nine members with one renamed give "field has wrong type". The zone
  // case compares instants, not text: 01:00+01:00 is the same instant as 00:00Z, so expiry is not
  // after creation. A manifest expiring exactly at the clock's time counts as expired.
  const Case cases[] = {
      {"a tenth member", [](auto& m) { m["extra"] = "x"; }, "manifest fields do not match schema"},
      {"eight members", [](auto& m) { m.erase("evaluation_id"); }, "manifest fields do not match schema"},
      {"a number for a text", [](auto& m) { m["evaluation_id"] = 5; }, "field has wrong type"},
      {"nine, but one renamed", [](auto& m) { m.erase("model_id"), m["modelid"] = "m"; }, "field has wrong type"},
      {"a tab", [](auto& m) { m["model_id"] = "m\t"; }, "field must be printable ASCII"},
      {"schema -1", [](auto& m) { m["schema_version"] = -1; }, "field has wrong type"},
      {"schema 1.5", [](auto& m) { m["schema_version"] = 1.5; }, "field has wrong type"},
      {"schema \"1\"", [](auto& m) { m["schema_version"] = "1"; }, "field has wrong type"},
      {"two-part version", [](auto& m) { m["model_version"] = "1.3"; }, "invalid version"},
      {"bad minimum", [](auto& m) { m["minimum_agent_version"] = "0.5.x"; }, "invalid version"},
      {"Stable", [](auto& m) { m["release_channel"] = "Stable"; }, "unknown release channel"},
      {"an upper-case digit", [](auto& m) { m["sha256"] = std::string(63, 'a') + "A"; },
       "sha256 must be 64 lowercase hex chars"},
      {"a short digest", [](auto& m) { m["sha256"] = std::string(63, 'a'); }, "sha256 must be 64 lowercase hex chars"},
      {"no date", [](auto& m) { m["created_at"] = "yesterday"; }, "invalid timestamp"},
      {"equal times", [](auto& m) { m["expires_at"] = m["created_at"]; }, "expires_at must be after created_at"},
      {"the same instant in another zone",
       [](auto& m) { m["created_at"] = "2026-12-01T00:00:00Z", m["expires_at"] = "2026-12-01T01:00:00+01:00"; },
       "expires_at must be after created_at"},
      {"a second ago", [](auto& m) { m["expires_at"] = "2026-12-11T14:39:59Z"; }, "manifest expired"},
      {"expiring now", [](auto& m) { m["expires_at"] = "2026-12-11T14:40:00Z"; }, "manifest expired"},
      {"0.5.4", [](auto& m) { m["minimum_agent_version"] = "0.5.4"; }, "agent too old for this model"},
      {"../x", [](auto& m) { m["model_id"] = "../x"; }, R"x(model_id must not contain "/" or "..")x"},
      {"a/b", [](auto& m) { m["model_id"] = "a/b"; }, R"x(model_id must not contain "/" or "..")x"},
  };
  // Every case starts again from a fresh good manifest, so only its own change is tested.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto manifest = good_manifest("model");
    c.change(manifest);
    expect_refused_before_download({.manifest = manifest}, c.text);
  }
  EXPECT_TRUE(model_files().empty());
  // The "../x" case must not have written a file for that identifier into data_root().
  EXPECT_FALSE(fs::exists(data_root() / "x-1.2.0.onnx"));
}

TEST_F(PackSync, EnvelopeAndSignatureRefusals) {
  // A manifest not signed by the working key is refused before any download.
  expect_refused_before_download({.manifest = good_manifest("model"), .signed_by_working_key = false},
                                 "signature not valid for any trusted key");
  // A certificate for releases certifies no model-signing key.
  expect_refused_before_download({.manifest = good_manifest("model"), .purpose = "release-signing"},
                                 "signature not valid for any trusted key");
  // The padding adds a tenth member, yet the refusal is "manifest too large", so the size limit is
  // checked before the schema.
  auto large = good_manifest("model");
  large["padding"] = std::string(8192, 'p');
  expect_refused_before_download({.manifest = large}, "manifest too large");

  // Envelopes with an extra member, bad base64 padding, a manifest that is not an object, or a
  // renamed signature member are each "malformed envelope" when passed straight to
  // verified_manifest_body.
  for (const char* envelope : {R"({"manifest":{},"signature":"AA==","x":1})", R"({"manifest":{},"signature":"AA==="})",
                               R"({"manifest":{},"signature":"AAAA"})", R"({"manifest":[],"signature":"AAAA"})",
                               R"({"manifest":{},"sig":"AAAA"})"}) {
    EXPECT_EQ(verified_manifest_body(envelope, {}).error(), "malformed envelope") << envelope;
  }
}

// Inputs at the edge of each rule that must still install.
TEST_F(PackSync, AcceptedEdges) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
  };
  const Case cases[] = {
      {"minimum equal to the agent", [](auto& m) { m["minimum_agent_version"] = "0.5.3"; }},
      {"schema 0", [](auto& m) { m["schema_version"] = 0; }},
      {"canary", [](auto& m) { m["release_channel"] = "canary"; }},
      {"beta and a blank", [](auto& m) { m["release_channel"] = "beta", m["created_at"] = "2026-12-01 00:00:00.5z"; }},
      {"times past 2262", [](auto& m) { m["created_at"] = "2300-01-01T00:00:00Z", m["expires_at"] = "2301-01-01T00:00:00Z"; }},
  };
  // Each case offers the next minor version, 1.2.0, 1.3.0 and so on, so every sync is above the
  // floor left by the case before.
  int minor = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string version = "1." + std::to_string(minor++) + ".0";
    auto manifest = good_manifest("model", version);
    c.change(manifest);
    script({.manifest = manifest}, "model");
    auto outcome = sync();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<Installed>(*outcome));
    // On a refusal, reports its text so the failing rule is visible.
    if (auto* refused = std::get_if<Refused>(&*outcome)) ADD_FAILURE() << refused->text;
  }
}

// The manifest digest is of different bytes than those served, so the sync downloads (two
// requests) and only then refuses; no state or file is kept.
TEST_F(PackSync, HashMismatchIsRefusedAfterTheDownload) {
  script({.manifest = good_manifest("the model")}, "another model");
  EXPECT_EQ(sync(), refused(R"x(Rejected(ManifestError("model file hash mismatch")))x"));
  EXPECT_EQ(request_paths().size(), 2u);
  EXPECT_EQ(model_store::load_model_state(root()), model_store::ModelState{});
  EXPECT_TRUE(model_files().empty());
}

// Another install lands while the model downloads: the floor read before the download no longer holds.
TEST_F(PackSync, FloorIsCheckedAgainAfterTheDownload) {
  script({.manifest = good_manifest("one", "1.2.0")}, "one");
  // The download is delayed two seconds so the other thread can change the state while it runs.
  backend_.script("/v1/devices/pack", {.headers = {}, .body = "one", .delay = 2s});
  // Waits, for at most ten seconds, until the backend has seen the download request, then saves a
  // state whose floor is 1.3.0.
  std::thread installer([&] {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (backend_.requests().size() < 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(model_store::save_model_state(root(), {std::nullopt, std::nullopt, versions::Version{1, 3, 0}}));
  });
  const auto outcome = sync();
  installer.join();
  // The offer is 1.2.0, which is no longer above the 1.3.0 floor saved during the download, so it
  // is refused after the download.
  EXPECT_EQ(outcome, refused(R"x(Rejected(ManifestError("rollback or replay: version not newer than last accepted")))x"));
  EXPECT_TRUE(model_files().empty());
}

// Only the active and previous model files are kept: the third install deletes the first file.
TEST_F(PackSync, ThirdInstallDeletesTheFirstFile) {
  ASSERT_EQ(install("one", "1.0.0"), installed(1, 0, 0));
  ASSERT_EQ(install("two", "1.1.0"), installed(1, 1, 0));
  EXPECT_EQ(model_files(), (std::vector<std::string>{"m-1.0.0.onnx", "m-1.1.0.onnx"}));
  ASSERT_EQ(install("three", "2.0.0"), installed(2, 0, 0));
  EXPECT_EQ(model_files(), (std::vector<std::string>{"m-1.1.0.onnx", "m-2.0.0.onnx"}));
  const auto state = model_store::load_model_state(root());
  EXPECT_EQ(state.active->file, "m-2.0.0.onnx");
  EXPECT_EQ(state.previous->file, "m-1.1.0.onnx");
  EXPECT_EQ(state.last_accepted, (versions::Version{2, 0, 0}));
}

TEST_F(PackSync, StoreFailuresAreIoRefusals) {
  // The state cannot be replaced: the new file stays behind, named by no descriptor.
  fs::create_directory(root() / "state.tmp");
  // A directory named state.tmp makes saving the state fail, which the sync reports as an Io
  // refusal with the OS message.
  EXPECT_EQ(install("one", "1.0.0"), refused(R"x(Io(Os { message: "Is a directory (os error 21)" }))x"));
  EXPECT_EQ(model_store::load_model_state(root()), model_store::ModelState{});
  // The encrypted file was written before the state failed, and it stays.
  EXPECT_EQ(model_files(), std::vector<std::string>{"m-1.0.0.onnx"});

  // A random source that always fails stops the install at generating the model key.
  kvx::test::FakeRandom no_random;
  no_random.failure = "no entropy";
  script({.manifest = good_manifest("one", "1.0.0")}, "one");
  EXPECT_EQ(sync_model_pack(link_, store_, kvx::test::test_release_root().public_key(), {}, {0, 5, 3},
                            clock_.unix_nanoseconds(), no_random),
            refused(R"x(Io(Other { message: "random key" }))x"));
}

}  // namespace
}  // namespace kvx::model_pack::test
