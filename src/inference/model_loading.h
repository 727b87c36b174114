#pragma once
// Turns the store's active model into a runnable one: the active file, else the previous one
// (which then becomes the active one), checked by the agent and planned by the engine.
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "inference/model_plan.h"
#include "inference/onnx_runtime.h"
#include "model_store/model_store.h"
#include "versions/version.h"

namespace kvx::inference {

inline constexpr std::string_view kFeatureSchemaKey = "kvx_feature_schema";
inline constexpr std::string_view kFeatureSchema = "2";

struct LoadedModel {
  std::unique_ptr<ModelPlan> plan;
  std::optional<versions::Version> version;  // shown as "unversioned" when absent
};

// The agent's checks (feature schema, graph, no external data), the operator-set choice, then
// the engine's plan.
Result<std::unique_ptr<ModelPlan>> load_model(EngineLoader& engine, std::string_view bytes);

// Nothing when no installed model opens; an error when the fallback's state write or the model's
// loading failed.
Result<std::optional<LoadedModel>> load_active_model(const model_store::ModelStore& store, EngineLoader& engine);

}  // namespace kvx::inference
