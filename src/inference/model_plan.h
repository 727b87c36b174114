#pragma once
// A model made runnable by the engine: one f32 input of shape (1, 20, 10), read by its first output.
#include <cstddef>
#include <span>
#include <vector>

#include "common/result.h"

namespace kvx::inference {

inline constexpr std::size_t kWindowSamples = 20;
inline constexpr std::size_t kRowValues = 10;
inline constexpr std::size_t kInputValues = kWindowSamples * kRowValues;

class ModelPlan {
 public:
  virtual ~ModelPlan() = default;
  // The first output's elements in their stored order; the error is the engine's text.
  virtual Result<std::vector<float>> run(std::span<const float, kInputValues> input) = 0;
};

}  // namespace kvx::inference
