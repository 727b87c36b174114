// The local model's costs with the small test MLP: one run from a full window to its verdict, and
// loading (checks, session, optimisation). Run with --benchmark_repetitions to read medians.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "build_settings/build_settings.h"
#include "inference/model_loading.h"
#include "inference/model_run.h"
#include "platform/linux/dynamic_library.h"

namespace kvx::inference {
namespace {

std::string model_bytes(const char* name) {
  std::ifstream in(std::filesystem::path(KVX_TEST_MODEL_DIR) / (std::string(name) + ".onnx"), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

EngineLibrary engine_library() {
  return {platform::os::system_library_loader(), std::string(build_settings::onnxruntime_library())};
}

EngineLoader& engine() {
  static EngineLoader loader{engine_library()};
  return loader;
}

// The first use maps the engine's library and creates its environment; registered first so that
// its one iteration is the process's first mapping.
void BM_EngineOpen(benchmark::State& state) {
  for (auto _ : state) {
    EngineLoader loader{engine_library()};
    benchmark::DoNotOptimize(loader.runtime());
  }
}
BENCHMARK(BM_EngineOpen)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

void BM_ModelRun(benchmark::State& state) {
  auto plan = load_model(engine(), model_bytes("good"));
  if (!plan) return state.SkipWithError(plan.error().c_str());
  std::vector<Figures> window(kWindowSamples);
  for (std::size_t i = 0; i < window.size(); ++i) window[i] = {float(i), 40, 2.5f, 12, 150};
  for (auto _ : state) benchmark::DoNotOptimize(run_model(**plan, window));
}
BENCHMARK(BM_ModelRun)->Unit(benchmark::kMicrosecond);

void BM_ModelLoad(benchmark::State& state) {
  const auto bytes = model_bytes("good");
  if (auto runtime = engine().runtime(); !runtime) return state.SkipWithError(runtime.error().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(load_model(engine(), bytes));
}
BENCHMARK(BM_ModelLoad)->Unit(benchmark::kMillisecond);


}  // namespace
}  // namespace kvx::inference

BENCHMARK_MAIN();
