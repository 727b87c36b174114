#pragma once
// One run of the model over a full window: scaled features with their drift from the window's
// first five samples, and the reading of the four class values.
#include <array>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "inference/feature_window.h"
#include "inference/model_plan.h"

namespace kvx::inference {

inline constexpr std::array<std::string_view, 4> kClassNames = {"normal", "memory_leak", "cpu_hog", "disk_saturation"};
inline constexpr std::string_view kNotFourClasses = "model output is not 4 classes";

struct ModelVerdict {
  std::string_view class_name;
  std::array<float, 4> values{};
  float anomaly_score = 0;  // 1 - values[0]
  float confidence = 0;     // values[chosen class]
};

// The (1, 20, 10) input, row-major, oldest sample first.
std::array<float, kInputValues> model_input(const std::vector<Figures>& window);

// The engine's error, or "model output is not 4 classes".
Result<ModelVerdict> run_model(ModelPlan& plan, const std::vector<Figures>& window);

// The verdict of four output values: the highest value, a tie going to the lower class.
ModelVerdict verdict_of(const std::array<float, 4>& values);

}  // namespace kvx::inference
