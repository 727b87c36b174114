// What the enrolled service takes from the backend besides consent: the signed policy, put in
// force at once; a signed model pack, installed and attached in the same delivery phase; and a
// signed release, staged and handed to the installer.
#include <sys/mount.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "build_settings/build_settings.h"
#include "enrolled_service.h"
#include "support/code_signing.h"
#include "support/test_signing.h"

namespace kvx::test {
namespace {

class SignedTurnTest : public EnrolledServiceTest {
 protected:
  std::string log(const char* name) const {
    std::ifstream in(root / "logs" / name);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<RecordedRequest> requests_to(std::string_view target) const {
    std::vector<RecordedRequest> found;
    for (auto& request : backend.requests()) {
      if (request.target == target) found.push_back(std::move(request));
    }
    return found;
  }

  // A signed model pack of version 1.2.0 for the first delivery phase.
  void offer_model_pack() {
    std::ifstream in(fs::path(KVX_TEST_MODEL_DIR) / "anomaly.onnx", std::ios::binary);
    const std::string model{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(model.empty());
    backend.script_json("/v1/devices/pack-grant", signed_pack_grant(model));
    backend.script("/v1/devices/pack", {.headers = {}, .body = model});
  }
};

TEST_F(SignedTurnTest, APolicyFromTheServerIsInForceInTheRunningService) {
  const auto envelope = signed_policy_envelope("org-7", "p-1", 3, {{"max_action_level", 2}});
  backend.script_json("/v1/devices/policy", R"({"rollout_id":"r-1","policy":)" + envelope + "}");
  backend.script_json("/v1/devices/policy-result", "{}");
  auto agent = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=600000"});

  ASSERT_TRUE(eventually([&] {
    const auto reply = ask_service(R"({"op":"service_status"})");
    return reply.is_object() && reply["protection_level"] == "approved_remediation";
  })) << log("uplink.log");
  EXPECT_NE(log("uplink.log").find(R"( policy Ok(Applied { policy_id: "p-1", version: 3 }))"), std::string::npos)
      << log("uplink.log");
  ASSERT_TRUE(eventually([&] { return !requests_to("/v1/devices/policy-result").empty(); }));
  EXPECT_EQ(requests_to("/v1/devices/policy-result").front().body, R"({"ok":true,"rollout_id":"r-1"})");
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait_for_exit(10s), 0);

  // The next run puts the stored policy in force before it asks the server again.
  backend.script("/v1/devices/policy", {.status = 503, .headers = {}, .body = ""});
  auto again = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=600000"});
  ASSERT_TRUE(eventually([&] {
    const auto reply = ask_service(R"({"op":"service_status"})");
    return reply.is_object() && reply["protection_level"] == "approved_remediation";
  }));
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait_for_exit(10s), 0);
}

// A server without the policy key re-sends the current policy under a rollout id of 1.1 MB, so
// that the next start would find a policy.json it cannot read and no floor; after the restart the
// older policy it replays, refused before, is refused again.
TEST_F(SignedTurnTest, AnOverlongRolloutIdDoesNotEraseThePolicyFloor) {
  const auto current = signed_policy_envelope("org-7", "p-1", 3, {{"max_action_level", 2}});
  const auto older = signed_policy_envelope("org-7", "p-1", 2, {{"max_action_level", 0}});
  const auto answer = [](const std::string& rollout_id, const std::string& envelope) {
    return ScriptedAnswer{.status = 200,
                          .headers = {{"Content-Type", "application/json"}},
                          .body = R"({"rollout_id":")" + rollout_id + R"(","policy":)" + envelope + "}"};
  };
  const auto reported = [&](std::string_view body) {
    const auto reports = requests_to("/v1/devices/policy-result");
    return std::any_of(reports.begin(), reports.end(), [&](const auto& report) { return report.body == body; });
  };
  backend.script_sequence("/v1/devices/policy", {answer("r-1", current), answer("r-2", older),
                                                 answer(std::string(1'100'000, 'r'), current)});
  backend.script_json("/v1/devices/policy-result", "{}");
  auto agent = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=300"});
  // The overlong answer is the fourth, and the last, asked for.
  ASSERT_TRUE(eventually([&] { return requests_to("/v1/devices/policy").size() >= 4; })) << log("uplink.log");
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait_for_exit(10s), 0);
  EXPECT_TRUE(reported(R"({"ok":false,"rollout_id":"r-2"})")) << log("uplink.log");
  EXPECT_EQ(requests_to("/v1/devices/policy-result").size(), 2u);
  EXPECT_LE(fs::file_size(root / "policy.json"), 1024u * 1024u);

  backend.script("/v1/devices/policy", answer("r-4", older));
  auto again = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=600000"});
  ASSERT_TRUE(eventually([&] { return reported(R"({"ok":false,"rollout_id":"r-4"})"); })) << log("uplink.log");
  const auto reply = ask_service(R"({"op":"service_status"})");
  EXPECT_EQ(reply["protection_level"], "approved_remediation") << reply.dump();
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait_for_exit(10s), 0);
  EXPECT_NE(log("uplink.log").find(" policy Ok(Refused(NotNewer))"), std::string::npos);
  EXPECT_EQ(log("errors.log").find("policy state unreadable"), std::string::npos) << log("errors.log");
}

TEST_F(SignedTurnTest, AModelPackIsInstalledAndAttachedInTheFirstDeliveryPhase) {
  ASSERT_NO_FATAL_FAILURE(offer_model_pack());
  auto agent = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=600000"}, signed_program_folder(tmp / "program"));
  ASSERT_TRUE(eventually([&] { return log("update.log").find(" pack 1.2.0 installed\n") != std::string::npos; }, 30s))
      << log("update.log") << log("errors.log");
  const auto status = ask_service(R"({"op":"service_status"})");
  EXPECT_EQ(status["model_version"], "1.2.0");
  EXPECT_EQ(log("errors.log").find("neural model unavailable"), std::string::npos) << log("errors.log");
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);
}

// A model download may take 600 s; a stop during a stalled one still ends the service at once,
// well before the unit's 30 s give way to SIGKILL.
TEST_F(SignedTurnTest, StopsPromptlyDuringAStalledModelDownload) {
  ASSERT_NO_FATAL_FAILURE(offer_model_pack());
  backend.script("/v1/devices/pack", {.headers = {}, .body = "", .delay = 120s});
  auto agent = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=600000"});
  ASSERT_TRUE(eventually([&] { return !requests_to("/v1/devices/pack").empty(); }, 30s)) << log("update.log");
  const auto stop = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, kPromptStop);
}

// The engine is out of reach, so an attempt to open it would show in errors.log.
TEST_F(SignedTurnTest, InSafeModeAModelPackIsInstalledButTheEngineIsNeverOpened) {
  ASSERT_NO_FATAL_FAILURE(offer_model_pack());
  const auto agent_path = signed_program_folder(tmp / "program");
  write_file(tmp / "program" / "libextra.so", "not signed");
  const fs::path library = build_settings::onnxruntime_library();
  fs::create_directories(library.parent_path());
  ASSERT_EQ(mount("tmpfs", library.parent_path().c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);

  auto agent = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=600000"}, agent_path);
  ASSERT_TRUE(eventually([&] { return log("update.log").find(" pack 1.2.0 installed\n") != std::string::npos; }, 30s))
      << log("update.log") << log("errors.log");
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);
  EXPECT_EQ(log("errors.log"), "integrity check failed, safe mode (neural model off): " +
                                   (tmp / "program" / "libextra.so").string() + ": signature not valid (0x800b0100)\n");
  umount2(library.parent_path().c_str(), MNT_DETACH);
}

// A release the backend offers: version 0.5.4, signed through a working key, its package the
// signed bytes it returns, a package that says it is 0.5.4. The installer's launcher stays the
// real one; in this mount namespace the systemd-run it starts is a script that records its
// arguments (returned by installer_arguments), since systemd cannot run jobs here, and systemctl
// one that lists no unit. The service does not wait for the installer, only for systemd-run.
class SignedReleaseTest : public SignedTurnTest {
 protected:
  void SetUp() override {
    SignedTurnTest::SetUp();
    if (HasFatalFailure()) return;
    const auto recorder = tmp / "systemd-run";
    write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + launched_.string() + "\n");
    // The units that run, as a test writes them, with a line in unit-looks per look; dpkg's
    // record of the agent, as installed unless a test writes another answer.
    const auto lister = tmp / "systemctl";
    write_file(lister, "#!/bin/sh\necho >> " + unit_looks_.string() + "\ncat " + units_.string() + " 2>/dev/null || true\n");
    const auto query = tmp / "dpkg-query";
    write_file(query, "#!/bin/sh\n[ -f " + query_answer_.string() + " ] && . " + query_answer_.string() +
                          "\nprintf 'ii \\t0.5.3\\n'\n");
    for (const auto& [fake, real] : {std::pair{recorder, "/usr/bin/systemd-run"}, std::pair{lister, "/usr/bin/systemctl"},
                                     std::pair{query, "/usr/bin/dpkg-query"}}) {
      fs::permissions(fake, fs::perms::owner_all);
      ASSERT_EQ(mount(fake.c_str(), real, nullptr, MS_BIND, nullptr), 0) << real << ": " << std::strerror(errno);
    }

    write_file(tmp / "package", versioned_package("0.5.4"));
    sign_files("signer", {tmp / "package"});
    package = read_file(tmp / "package");
    backend.script_json("/v1/devices/release", signed_release_answer(release_record("0.5.4", package)));
    backend.script("/v1/devices/release/package", {.headers = {}, .body = package});
  }

  // The next test's namespace starts as a copy of this one, where the recorder is deleted.
  void TearDown() override {
    umount2("/usr/bin/systemd-run", MNT_DETACH);
    umount2("/usr/bin/systemctl", MNT_DETACH);
    umount2("/usr/bin/dpkg-query", MNT_DETACH);
    SignedTurnTest::TearDown();
  }

  // Once the installer has been started on the staged package.
  bool installer_started() const { return fs::exists(launched_) && read_file(launched_).ends_with("pending.deb\n"); }
  // How often the units were listed since the file was last removed.
  std::size_t unit_looks() const {
    return fs::exists(unit_looks_) ? std::ranges::count(read_file(unit_looks_), '\n') : 0;
  }
  std::string installer_arguments() const { return read_file(launched_); }

  std::string package;

 protected:
  fs::path units_ = tmp / "units";
  fs::path unit_looks_ = tmp / "unit-looks";
  fs::path query_answer_ = tmp / "dpkg-query-answer";

 private:
  fs::path launched_ = tmp / "launched";
};

TEST_F(SignedReleaseTest, ASignedReleaseIsStagedAndHandedToTheInstaller) {
  auto agent = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=600000"});
  ASSERT_TRUE(eventually([&] { return installer_started(); }, 30s)) << log("update.log");
  EXPECT_TRUE(eventually([&] { return log("update.log").find(" installing 0.5.4\n") != std::string::npos; }))
      << log("update.log");
  EXPECT_EQ(read_file(root / "updates" / "pending.msi"), package);
  EXPECT_EQ(read_file(root / "updates" / "last_accepted"), "0.5.4");
  EXPECT_EQ(installer_arguments(),
            "--unit=kestovane-update-0.5.4\n--collect\n-p\nKillSignal=SIGCONT\n-p\nTimeoutStopSec=120\n"
            "--setenv=DEBIAN_FRONTEND=noninteractive\n-p\n"
            "StandardOutput=append:" + (root / "logs" / "install.log").string() + "\n-p\n"
            "StandardError=append:" + (root / "logs" / "install.log").string() + "\n"
            "/usr/bin/apt-get\ninstall\n-y\n--no-remove\n-o\nDPkg::Lock::Timeout=180\n"
            "-o\nDpkg::Options::=--force-confdef\n-o\nDpkg::Options::=--force-confold\n" +
                (root / "updates" / "pending.deb").string() + "\n");
  EXPECT_EQ(read_file(root / "updates" / "attempts").substr(0, 8), "0.5.4 1 ");
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);
}

// The floor already holds 0.5.4 while this agent is 0.5.3, as after a service killed between
// raising the floor and starting the installer: the release is handed over once more.
TEST_F(SignedReleaseTest, AReleaseThatNeverInstalledIsHandedOverAgain) {
  fs::create_directories(root / "updates");
  write_file(root / "updates" / "last_accepted", "0.5.4");
  auto agent = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=600000"});
  ASSERT_TRUE(eventually([&] { return installer_started(); }, 30s)) << log("update.log");
  EXPECT_TRUE(eventually([&] { return log("update.log").find(" installing 0.5.4 (retry)\n") != std::string::npos; }))
      << log("update.log");
  EXPECT_EQ(read_file(root / "updates" / "pending.msi"), package);
  EXPECT_EQ(read_file(root / "updates" / "last_accepted"), "0.5.4");
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);
}

// The installer's postinst restarts the service while the installer's job still runs: the outcome
// is read once the job has ended, at a delivery turn, not six hours later.
TEST_F(SignedReleaseTest, AnInstallersOutcomeIsReadOnceItsJobHasEnded) {
  auto agent = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=600000"});
  ASSERT_TRUE(eventually([&] { return installer_started(); }, 30s)) << log("update.log");
  write_file(units_, "kestovane-update-0.5.4.service loaded active running apt-get\n");
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait_for_exit(10s), 0);

  fs::remove(unit_looks_);
  auto again = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=300"});
  // The start's release check waits for the installation; at the delivery turns that follow, the
  // job still runs, and nothing is said of its outcome yet.
  EXPECT_TRUE(eventually([&] {
    return log("update.log").find(" update check deferred: an installation is still running\n") != std::string::npos;
  })) << log("update.log");
  EXPECT_TRUE(eventually([&] { return unit_looks() >= 5; })) << unit_looks();
  EXPECT_EQ(log("update.log").find("kestovane-agent is installed at"), std::string::npos) << log("update.log");
  fs::remove(units_);
  EXPECT_TRUE(eventually([&] {
    return log("update.log").find(" update 0.5.4 not installed: kestovane-agent is installed at 0.5.3") !=
           std::string::npos;
  }, 5s)) << log("update.log");
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait_for_exit(10s), 0);
}

// What cannot be settled is said at the check, and looked at again at the next check, not at
// each delivery turn; nor is a release asked for meanwhile.
TEST_F(SignedReleaseTest, AnInstallationStateThatCannotBeReadIsLookedAtOncePerCheck) {
  write_file(query_answer_, "echo 'dpkg-query: database locked' >&2; exit 2\n");
  auto agent = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=300"});
  const std::string unreadable = " installation state unreadable: dpkg-query: exit status 2\n";
  ASSERT_TRUE(eventually([&] { return log("update.log").find(unreadable) != std::string::npos; })) << log("update.log");
  // Samples and delivery turns share the service's loop: ten more samples, several turns.
  const auto samples = std::ranges::count(log("observe.jsonl"), '\n');
  ASSERT_TRUE(eventually([&] { return std::ranges::count(log("observe.jsonl"), '\n') >= samples + 10; }));
  const auto text = log("update.log");
  std::size_t said = 0;
  for (auto at = text.find(unreadable); at != std::string::npos; at = text.find(unreadable, at + 1)) ++said;
  EXPECT_EQ(said, 1u) << text;
  EXPECT_TRUE(requests_to("/v1/devices/release").empty());
  EXPECT_FALSE(installer_started());
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);
}

}  // namespace
}  // namespace kvx::test
