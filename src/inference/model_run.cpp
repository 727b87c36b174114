/*
 * Turns a full window into the model's input and its four output values into a verdict. Each
 * sample is scaled to 0..1, each row pairs those five values with their drift from the mean of the
 * first five rows, and the largest output picks the class.
 */
#include "inference/model_run.h"

#include <algorithm>
#include <cmath>

namespace kvx::inference {
namespace {

constexpr double kLnLatencyRange = 6.90875477931522;     // ln(1001)
constexpr double kLnThroughputRange = 7.601402334583733;  // ln(2001)
constexpr double kLnTransfersRange = 11.51293546492023;   // ln(100001)

// Log scale clamped at 1, with negatives taken as 0: a latency of 1000 ms gives ln(1001) /
// ln(1001) = 1, and 0 gives 0.
float log_scaled(float value, double ln_range) {
  return static_cast<float>(std::min(1.0, std::log(1.0 + std::max(static_cast<double>(value), 0.0)) / ln_range));
}

std::array<float, 5> scaled(const Figures& s) {
  return {s[0] / 100, s[1] / 100, log_scaled(s[2], kLnLatencyRange), log_scaled(s[3], kLnThroughputRange),
          log_scaled(s[4], kLnTransfersRange)};
}

}  // namespace

std::array<float, kInputValues> model_input(const std::vector<Figures>& window) {
  std::array<std::array<float, 5>, kWindowSamples> features{};
  for (std::size_t i = 0; i < kWindowSamples; ++i) features[i] = scaled(window[i]);
  std::array<float, 5> baseline{};
  for (std::size_t j = 0; j < 5; ++j) {
    float sum = 0;
    for (std::size_t i = 0; i < 5; ++i) sum += features[i][j];
    // Mean of rows 0 to 4: with processor use at 50 percent there, a later row at 80 percent holds
    // 0.8 and a drift of 0.3.
    baseline[j] = sum / 5;
  }
  std::array<float, kInputValues> input{};
  for (std::size_t i = 0; i < kWindowSamples; ++i) {
    for (std::size_t j = 0; j < 5; ++j) {
      input[i * kRowValues + j] = features[i][j];
      input[i * kRowValues + 5 + j] = features[i][j] - baseline[j];
    }
  }
  return input;
}

ModelVerdict verdict_of(const std::array<float, 4>& values) {
  std::size_t k = 0;
  if (values[1] > values[0]) k = 1;
  // Strict comparisons keep a tie on the lower class: {0.1, 0.6, 0.6, 0.2} picks memory_leak,
  // anomaly score 0.9, confidence 0.6.
  if (values[2] > std::max(values[0], values[1])) k = 2;
  if (values[3] > values[k]) k = 3;
  return {kClassNames[k], values, 1 - values[0], values[k]};
}

Result<ModelVerdict> run_model(ModelPlan& plan, const std::vector<Figures>& window) {
  // model_input reads exactly 20 rows, the size feature_window_push returns.
  const auto input = model_input(window);
  auto output = plan.run(input);
  if (!output) return fail(output.error());
  if (output->size() != 4) return fail(std::string(kNotFourClasses));
  return verdict_of({(*output)[0], (*output)[1], (*output)[2], (*output)[3]});
}

}  // namespace kvx::inference
