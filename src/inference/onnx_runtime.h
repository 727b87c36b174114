#pragma once
// The ONNX inference engine, loaded from its shared library the first time a model is loaded:
// a service without a model and the console never map it.
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "inference/model_plan.h"
#include "platform/dynamic_library.h"

namespace kvx::inference {

class OnnxRuntime;

// The engine's shared library and what opens it.
struct EngineLibrary {
  const platform::LibraryLoader& loader;
  std::filesystem::path path;
};

class EngineLoader {
 public:
  explicit EngineLoader(EngineLibrary library) : library_(std::move(library)) {}
  // The engine, loaded on first use; "onnx runtime: <cause>" when the library cannot be used.
  Result<std::shared_ptr<OnnxRuntime>> runtime();

 private:
  EngineLibrary library_;
  std::shared_ptr<OnnxRuntime> runtime_;
};

// A session over the model bytes (never written to disk) on one thread, without spinning or a
// memory arena, fully optimised; then the check that its one input takes f32 (1, 20, 10) and its
// first output is f32. Errors are the engine's texts or the agent's own for the checks.
Result<std::unique_ptr<ModelPlan>> create_plan(const std::shared_ptr<OnnxRuntime>& runtime, std::string_view model);

inline constexpr std::string_view kInputShapeError = "model input is not one f32 tensor accepting (1, 20, 10)";
inline constexpr std::string_view kOutputTypeError = "model output is not an f32 tensor";

}  // namespace kvx::inference
