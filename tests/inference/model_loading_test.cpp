/*
 * Checks model loading against the real engine library, which is opened at run time, using model
 * files from the test model folder. load_model vets a model's bytes (feature schema, graph,
 * external data, input shape and operator sets) before the engine plans it, and run_model turns a
 * window of figures into a verdict. load_active_model reads the store's saved state and loads the
 * active model. When that file is missing or does not open, it rewrites the state to make the
 * previous model active and deletes an active file that failed to open. A refused model is an
 * error and does not trigger the fallback.
 */
#include "inference/model_loading.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include "build_settings/build_settings.h"
#include "inference/model_proto.h"
#include "inference/model_run.h"
#include "model_store/model_keys.h"
#include "platform/fs.h"
#include "platform/linux/dynamic_library.h"
#include "platform/linux/machine_protect/machine_protector.h"
#include "platform/linux/random.h"
#include "platform/linux/tpm/tpm_key_provider.h"
#include "support/temp_dir.h"
#include "swtpm_support/swtpm.h"

namespace kvx::inference {
namespace {

namespace fs = std::filesystem;

// A missing model file fails the current test and yields empty bytes.
std::string model_bytes(const std::string& name) {
  std::ifstream in(fs::path(KVX_TEST_MODEL_DIR) / (name + ".onnx"), std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads a whole file, used to compare state.json byte for byte before and after a load.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A full window of identical figures, as under a steady load.
std::vector<Figures> steady_window() { return std::vector<Figures>(kWindowSamples, Figures{12, 40, 2, 5, 30}); }

class Engine : public ::testing::Test {
 protected:
  // The library path comes from the build settings, and the ActiveModel fixture loads through this
  // same loader.
  EngineLoader engine_{{platform::os::system_library_loader(), std::string(build_settings::onnxruntime_library())}};
};

TEST_F(Engine, RefusalsCarryTheAgentsOrTheEnginesText) {
  struct Case {
    const char* model;
    std::string error;
  };
  // Each refusal must give exactly this text. For schema_3_then_2 the error names 3, not the later
  // 2.
  const Case cases[] = {
      {"schema_none", "model feature schema None, agent needs 2"},
      {"schema_1", R"(model feature schema Some("1"), agent needs 2)"},
      {"schema_3_then_2", R"(model feature schema Some("3"), agent needs 2)"},
      {"no_graph", "model proto does not contain a graph"},
      {"external_data", "model tensors with external data are not accepted"},
      {"wrong_input", std::string(kInputShapeError)},
  };
  for (const auto& c : cases) {
    auto plan = load_model(engine_, model_bytes(c.model));
    ASSERT_FALSE(plan) << c.model;
    EXPECT_EQ(plan.error(), c.error) << c.model;
  }
  // Bytes that do not parse as a model give one fixed text rather than a parser's own message.
  EXPECT_EQ(load_model(engine_, "\x0a\xff").error(), "model proto: malformed");
}

// Only a foreign domain: the model is planned at operator-set version 0, which the engine refuses
// in its own words.
TEST_F(Engine, ForeignOperatorSetOnlyMeansVersionZero) {
  auto plan = load_model(engine_, model_bytes("foreign_opset"));
  ASSERT_FALSE(plan);
  EXPECT_FALSE(plan.error().empty());
  // Not starting with "model " separates the engine's text from the agent's own refusals above.
  EXPECT_FALSE(plan.error().starts_with("model ")) << plan.error();
  // The first default-domain import decides, whichever of its two spellings it uses.
  EXPECT_TRUE(load_model(engine_, model_bytes("ai_onnx_opset")));
}

// The output values sum to 1, and the anomaly score is 1 minus the first value.
TEST_F(Engine, SmallModelRunsToAVerdict) {
  auto plan = load_model(engine_, model_bytes("good"));
  ASSERT_TRUE(plan) << plan.error();
  auto verdict = run_model(**plan, steady_window());
  ASSERT_TRUE(verdict) << verdict.error();
  const float sum = std::accumulate(verdict->values.begin(), verdict->values.end(), 0.0f);
  EXPECT_NEAR(sum, 1.0f, 1e-5);
  EXPECT_FLOAT_EQ(verdict->anomaly_score, 1 - verdict->values[0]);
}

TEST_F(Engine, OutputMustHoldFourValues) {
  auto five = load_model(engine_, model_bytes("five_outputs"));
  ASSERT_TRUE(five) << five.error();
  // Five values load without complaint and are refused only when the model runs.
  EXPECT_EQ(run_model(**five, steady_window()).error(), "model output is not 4 classes");

  // A 2×2 output holds four values and passes, so the check counts values, not shape. These four
  // give memory_leak with score 0.9 and confidence 0.4.
  auto square = load_model(engine_, model_bytes("two_by_two"));
  ASSERT_TRUE(square) << square.error();
  auto verdict = run_model(**square, steady_window());
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_EQ(verdict->class_name, "memory_leak");
  EXPECT_FLOAT_EQ(verdict->anomaly_score, 0.9f);
  EXPECT_FLOAT_EQ(verdict->confidence, 0.4f);
}

TEST(EngineLibrary, MissingLibraryIsAModelThatDoesNotLoad) {
  // Building a loader with a missing library does not fail. The failure appears at load_model,
  // prefixed with the engine's name and the path.
  EngineLoader engine({platform::os::system_library_loader(), "/nonexistent/libonnxruntime.so"});
  auto plan = load_model(engine, model_bytes("good"));
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().starts_with("onnx runtime: /nonexistent/libonnxruntime.so")) << plan.error();
}

TEST(ModelProto, DefaultOperatorSetIsReplacedAndOthersKept) {
  const auto bytes = model_bytes("ai_onnx_opset");
  // Rewriting the default-domain version to 13 leaves the foreign import first and unchanged, and
  // puts the default import (empty domain) second with the new version. The graph flag and the
  // no-external-data flag are unaffected.
  auto info = read_model_proto(with_default_opset(bytes, 13));
  ASSERT_TRUE(info) << info.error();
  ASSERT_EQ(info->opset_imports.size(), 2u);
  EXPECT_EQ(info->opset_imports[0].domain, "com.example.ops");
  EXPECT_EQ(info->opset_imports[1].domain, "");
  EXPECT_EQ(info->opset_imports[1].version, 13);
  EXPECT_TRUE(info->has_graph);
  EXPECT_FALSE(info->external_data);
}

// Adds a model store in a temporary folder, with keys from a TPM provider that cannot reach a TPM
// and a machine protector under the same folder.
class ActiveModel : public Engine {
 protected:
  // The store's models folder must exist before models are written into it.
  void SetUp() override { ASSERT_TRUE(platform::create_directories(model_store::models_folder(root()))); }
  fs::path root() const { return dir_ / "model"; }

  // Writes the named test model into the store under the given version, using the system random
  // source, and returns its descriptor.
  model_store::ModelDescriptor install(const char* model, versions::Version version) {
    auto descriptor =
        model_store::write_model_file(store_, model, version, model_bytes(model), platform::os::system_random());
    EXPECT_TRUE(descriptor) << descriptor.error().text;
    return *descriptor;
  }
  void save(const model_store::ModelState& state) { ASSERT_TRUE(model_store::save_model_state(root(), state)); }
  // Active 2.0.0 and previous 1.0.0, saved in the state.
  std::pair<model_store::ModelDescriptor, model_store::ModelDescriptor> install_pair(const char* active,
                                                                                     const char* previous) {
    auto pair = std::pair{install(active, {2, 0, 0}), install(previous, {1, 0, 0})};
    // floor_ is saved with the pair, and every expected state below keeps it unchanged.
    save({pair.first, pair.second, floor_});
    return pair;
  }
  fs::path file_of(const model_store::ModelDescriptor& d) const { return model_store::models_folder(root()) / d.file; }
  void remove(const model_store::ModelDescriptor& d) { fs::remove(file_of(d)); }
  // Still there, but no longer opens.
  void alter(const model_store::ModelDescriptor& d) {
    // Keeps the file magic so the file is still taken for a model file, but the content after it
    // cannot be opened.
    std::ofstream(file_of(d), std::ios::binary | std::ios::trunc) << model_store::kModelFileMagic << "damaged";
  }

  // Members are initialised in declaration order. dir_ comes first because root() and both
  // platform objects use it, then protector_ and provider_, and then store_, which is built from
  // them.
  test::TempDir dir_;
  std::unique_ptr<platform::MachineProtector> protector_ =
      platform::os::make_machine_protector(dir_ / "platform", platform::os::system_random());
  std::unique_ptr<platform::KeyProvider> provider_ =
      platform::os::make_tpm_key_provider(test::unreachable_tpm_connection(), dir_ / "platform");
  model_store::ModelStore store_ = model_store::new_model_store(root(), *provider_, *protector_);
  const versions::Version floor_{2, 0, 0};
};

TEST_F(ActiveModel, NothingInstalledIsNoModel) {
  auto loaded = load_active_model(store_, engine_);
  ASSERT_TRUE(loaded) << loaded.error();
  // No saved state is success with no model, not an error.
  EXPECT_FALSE(*loaded);
}

TEST_F(ActiveModel, ActiveFileLoadsWithItsVersion) {
  // An active version below floor_ still loads, and the reported version is the descriptor's.
  const auto good = install("good", {1, 4, 0});
  save({good, std::nullopt, floor_});
  auto loaded = load_active_model(store_, engine_);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "nothing" : loaded.error());
  EXPECT_EQ((*loaded)->version, (versions::Version{1, 4, 0}));
}

TEST_F(ActiveModel, DeletedActiveFallsBackToThePrevious) {
  const auto [active, previous] = install_pair("anomaly", "good");
  remove(active);
  auto loaded = load_active_model(store_, engine_);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "nothing" : loaded.error());
  EXPECT_EQ((*loaded)->version, previous.version);
  // The state now names the previous model as active and has no previous left.
  EXPECT_EQ(model_store::load_model_state(root()), (model_store::ModelState{previous, std::nullopt, floor_}));
}

TEST_F(ActiveModel, FallbackDeletesTheActiveFileThatFailedToOpen) {
  const auto [active, previous] = install_pair("anomaly", "good");
  alter(active);
  auto loaded = load_active_model(store_, engine_);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "nothing" : loaded.error());
  EXPECT_EQ((*loaded)->version, previous.version);
  EXPECT_EQ(model_store::load_model_state(root()), (model_store::ModelState{previous, std::nullopt, floor_}));
  // The altered active file is deleted and the previous one is kept.
  EXPECT_FALSE(fs::exists(file_of(active)));
  EXPECT_TRUE(fs::exists(file_of(previous)));
}

TEST_F(ActiveModel, RefusedActiveIsNotReplacedByThePrevious) {
  install_pair("schema_1", "good");
  const auto before = read_file(model_store::state_path(root()));
  auto loaded = load_active_model(store_, engine_);
  // A refusal is an error, not a reason to fall back, so state.json stays byte for byte as it was.
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), R"(model feature schema Some("1"), agent needs 2)");
  EXPECT_EQ(read_file(model_store::state_path(root())), before);
}

TEST_F(ActiveModel, RefusedPreviousIsRefusedAfterTheStateRewrite) {
  const auto [active, previous] = install_pair("good", "schema_1");
  remove(active);
  auto loaded = load_active_model(store_, engine_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), R"(model feature schema Some("1"), agent needs 2)");
  // The state is rewritten to the previous model before that model is tried, so the rewrite stays
  // even though the model is refused.
  EXPECT_EQ(model_store::load_model_state(root()), (model_store::ModelState{previous, std::nullopt, floor_}));
}

TEST_F(ActiveModel, NeitherFileOpeningIsNoModelAndNoChange) {
  const auto [active, previous] = install_pair("good", "good");
  remove(active);
  remove(previous);
  const auto before = read_file(model_store::state_path(root()));
  auto loaded = load_active_model(store_, engine_);
  ASSERT_TRUE(loaded) << loaded.error();
  // When neither file opens, the result is success with no model, and the state is left as it was.
  EXPECT_FALSE(*loaded);
  EXPECT_EQ(read_file(model_store::state_path(root())), before);
}

// The fallback cannot replace state.json (its temporary file cannot be written): an error, nothing
// is loaded, and the active file the state still names stays.
TEST_F(ActiveModel, FallbackThatCannotSaveIsAnError) {
  const auto [active, previous] = install_pair("good", "good");
  alter(active);
  // A folder where the temporary state file would go makes the write fail with the "Is a
  // directory" text.
  fs::create_directory(root() / "state.tmp");
  auto loaded = load_active_model(store_, engine_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Is a directory (os error 21)");
  // Since the state could not be saved, it still names the altered file, and that file is not
  // deleted. Deletion comes only after a successful save.
  EXPECT_EQ(model_store::load_model_state(root()).active, active);
  EXPECT_TRUE(fs::exists(file_of(active)));
}

}  // namespace
}  // namespace kvx::inference
