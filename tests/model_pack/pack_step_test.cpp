/*
 * Tests model_pack_step. Each step asks the fake backend for a pack grant, installs an acceptable
 * pack into the model store, and attaches it to the observer unless safe mode is on. The step
 * writes one line per outcome to update.log, and load failures to errors.log. Every pack is
 * offered at the fixture's fixed time. Later steps in one test see the store and the attached
 * model left by earlier ones, which the tests use to check replacing and re-offering a pack.
 */
#include "model_pack/pack_step.h"

#include <gtest/gtest.h>

#include "build_settings/build_settings.h"
#include "inference/attached_model.h"
#include "pack_fixture.h"
#include "platform/linux/dynamic_library.h"

namespace kvx::model_pack::test {
namespace {

using namespace std::chrono_literals;

class PackStep : public PackFixture {
 protected:
  // The base SetUp must run first so that the models folder exists.
  void SetUp() override {
    PackFixture::SetUp();
    ASSERT_TRUE(platform::create_directories(logs_));
    // The 30 s interval matches the spacing of the ticks in run_model.
    observer_.interval = Duration{30, 0};
  }
  void step(bool model_off = false) { model_pack_step(link_, sources_, observer_, model_off); }
  void offer(const std::string& model, std::string_view version) {
    const auto bytes = model_bytes(model);
    script({.manifest = good_manifest(bytes, version)}, bytes);
  }
  std::string update_log() const { return read_file(logs_ / "update.log"); }
  std::string errors_log() const { return read_file(logs_ / "errors.log"); }

  // Ticks of the attached model one interval apart; the findings it raised.
  std::vector<observe::Finding> run_model(int ticks) {
    std::vector<observe::Finding> found;
    for (int i = 0; i < ticks; ++i, clock_.advance(30s)) {
      // Every tick feeds the same sample, one interval later on the clock.
      observer_.model->step({true, 20, 40, 2, 5, 30}, clock_.monotonic(), clock_, found);
    }
    return found;
  }

  // Declared before sources_, which is built from logs_.
  fs::path logs_ = dir_ / "logs";
  PackStepSources sources_{data_root(), logs_, *provider_, *protector_,
                           {platform::os::system_library_loader(), std::string(build_settings::onnxruntime_library())},
                           platform::os::system_random(), clock_};
  observe::Observer observer_;
};

// Twenty ticks of identical input raise exactly one finding, and it names the pack's version.
TEST_F(PackStep, InstalledPackIsAttachedAtOnceAndItsFindingsFollow) {
  offer("anomaly", "1.4.0");
  step();
  EXPECT_EQ(update_log(), "2026-12-11T14:40:00Z pack 1.4.0 installed\n");
  EXPECT_EQ(errors_log(), "");
  ASSERT_NE(observer_.model, nullptr);
  const auto found = run_model(20);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "neural_anomaly");
  EXPECT_NE(found[0].message.find("(version 1.4.0)"), std::string::npos) << found[0].message;
}

TEST_F(PackStep, SafeModeInstallsButAttachesNothing) {
  offer("anomaly", "1.4.0");
  step(/*model_off=*/true);
  EXPECT_EQ(update_log(), "2026-12-11T14:40:00Z pack 1.4.0 installed\n");
  EXPECT_EQ(observer_.model, nullptr);
  // Safe mode still records the version as accepted.
  EXPECT_EQ(model_store::load_model_state(root()).last_accepted, (versions::Version{1, 4, 0}));
}

// A missing engine library shows whether the step tried to open it.
TEST_F(PackStep, SafeModeNeverOpensTheEngine) {
  // An engine path that doesn't exist makes any attempt to open the engine show up as an error.
  const fs::path missing = dir_ / "nowhere" / "libonnxruntime.so";
  sources_.engine_library.path = missing;
  offer("anomaly", "1.4.0");
  step(/*model_off=*/true);
  EXPECT_EQ(update_log(), "2026-12-11T14:40:00Z pack 1.4.0 installed\n");
  // No error in safe mode shows that the missing library was never touched.
  EXPECT_EQ(errors_log(), "");

  offer("anomaly", "1.5.0");
  step();
  EXPECT_TRUE(errors_log().starts_with("neural model unavailable: onnx runtime: ")) << errors_log();
  EXPECT_EQ(observer_.model, nullptr);
}

TEST_F(PackStep, ModelThatDoesNotLoadKeepsTheAttachedOne) {
  offer("anomaly", "1.4.0");
  step();
  const auto* attached = observer_.model.get();
  ASSERT_NE(attached, nullptr);
  offer("schema_1", "1.5.0");
  step();
  EXPECT_EQ(observer_.model.get(), attached);
  // The new model's schema is refused, but the installed pack stays active on disk, so the earlier
  // attached model stays in use while the store points at 1.5.0.
  EXPECT_EQ(errors_log(), "neural model unavailable: model feature schema Some(\"1\"), agent needs 2\n");
  EXPECT_EQ(model_store::load_model_state(root()).active->file, "m-1.5.0.onnx");
}

TEST_F(PackStep, EachOutcomeHasItsLine) {
  // An empty grant answer means no offer, and nothing is logged.
  backend_.script_json("/v1/devices/pack-grant", "{}");
  step();
  EXPECT_EQ(update_log(), "");

  backend_.script_json("/v1/devices/pack-grant", R"({"error":"busy"})", 503);
  step();
  EXPECT_EQ(update_log(), "2026-12-11T14:40:00Z pack sync failed: HTTP 503\n");

  auto manifest = good_manifest("model");
  // The channel check is case-sensitive, so "Stable" is refused.
  manifest["release_channel"] = "Stable";
  script({.manifest = manifest}, "model");
  step();
  EXPECT_EQ(update_log(), "2026-12-11T14:40:00Z pack sync failed: HTTP 503\n"
                          "2026-12-11T14:40:00Z pack refused: unknown release channel\n");

  // The manifest hashes different bytes than those served, so the download fails the hash check.
  script({.manifest = good_manifest("the model")}, "another model");
  step();
  EXPECT_TRUE(update_log().ends_with("pack refused: Rejected(ManifestError(\"model file hash mismatch\"))\n"))
      << update_log();

  offer("anomaly", "1.4.0");
  step();
  const auto after_install = update_log();
  // The same version again is up to date, adds no log line and keeps the model attached.
  step();  // the same pack again: up to date, nothing written
  EXPECT_EQ(update_log(), after_install);
  EXPECT_EQ(observer_.model != nullptr, true);
}

TEST_F(PackStep, StoreFolderThatCannotBeMadeIsLogged) {
  // A file stands where the data root's folder would go, so creating the store fails.
  std::ofstream(dir_ / "blocked").put('x');
  sources_.data_root = dir_ / "blocked";
  step();
  EXPECT_EQ(update_log(), "2026-12-11T14:40:00Z model store: Not a directory (os error 20)\n");
  // Nothing is requested when the store can't be made.
  EXPECT_TRUE(request_paths().empty());
}

}  // namespace
}  // namespace kvx::model_pack::test
