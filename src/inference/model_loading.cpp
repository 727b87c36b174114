/*
 * Loads a model from the store into a runnable plan. It picks the active blob or, failing that,
 * the previous one, checks the parsed model proto for the feature schema, a graph and no external
 * data, then hands the engine a copy whose default-domain imports are collapsed into one.
 */
#include "inference/model_loading.h"

#include "common/debug_text.h"
#include "common/text.h"
#include "inference/model_proto.h"

namespace kvx::inference {
namespace {

// The first default-domain import decides; without one the version is 0.
std::int64_t opset_version(const ModelProtoInfo& info) {
  for (const auto& import : info.opset_imports) {
    if (import.domain.empty() || import.domain == "ai.onnx") return import.version;
  }
  return 0;
}

Status check_feature_schema(const ModelProtoInfo& info) {
  for (const auto& [key, value] : info.metadata) {
    // Only the first entry with the schema key counts; a later duplicate is never looked at.
    if (key != kFeatureSchemaKey) continue;
    if (value == kFeatureSchema) return {};
    return fail("model feature schema Some(" + debug_quoted(value) + "), agent needs " + std::string(kFeatureSchema));
  }
  return fail("model feature schema None, agent needs " + std::string(kFeatureSchema));
}

}  // namespace

Result<std::unique_ptr<ModelPlan>> load_model(EngineLoader& engine, std::string_view bytes) {
  auto info = read_model_proto(bytes);
  if (!info) return fail(info.error());
  if (auto schema = check_feature_schema(*info); !schema) return fail(schema.error());
  const std::int64_t opset = opset_version(*info);
  if (!info->has_graph) return fail("model proto does not contain a graph");
  // A tensor could otherwise make the engine read a file named by the model.
  if (info->external_data) return fail("model tensors with external data are not accepted");
  auto runtime = engine.runtime();
  if (!runtime) return fail(runtime.error());
  // The engine sees one default-domain import at the version of the first one found, or 0 when
  // there was none.
  return create_plan(*runtime, with_default_opset(bytes, opset));
}

Result<std::optional<LoadedModel>> load_active_model(const model_store::ModelStore& store, EngineLoader& engine) {
  auto state = model_store::load_model_state(store.root);
  std::optional<crypto::SecretBytes> bytes;
  std::optional<versions::Version> version;
  if (state.active) {
    bytes = model_store::open_model_blob(store, *state.active);
    version = state.active->version;
  }
  // The previous blob is tried only when the active one is missing or does not open, not when it
  // opens but fails to load.
  if (!bytes && state.previous) {
    bytes = model_store::open_model_blob(store, *state.previous);
    if (!bytes) return std::optional<LoadedModel>{};
    version = state.previous->version;
    // The store's state is written before the model is loaded, so a loading failure below comes
    // after that write.
    if (auto saved = model_store::fall_back_to_previous(store, state); !saved) return fail(saved.error());
  }
  if (!bytes) return std::optional<LoadedModel>{};
  auto plan = load_model(engine, crypto::view(*bytes));
  if (!plan) return fail(plan.error());
  return std::optional<LoadedModel>{LoadedModel{std::move(*plan), version}};
}

}  // namespace kvx::inference
