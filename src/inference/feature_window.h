#pragma once
// The last 20 clean, gap-free load samples: a gap longer than 1.5 sampling intervals or a sample
// that is absent or out of range empties the window.
#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "common/duration.h"
#include "inference/model_plan.h"
#include "observe/tick_model.h"
#include "platform/clock.h"

namespace kvx::inference {

using Figures = std::array<float, 5>;

struct FeatureWindow {
  std::deque<Figures> samples;  // oldest first
  std::chrono::nanoseconds max_gap{};
  std::optional<platform::Instant> last_push;
};

// Empty, with a longest gap of three times the interval halved (saturating).
FeatureWindow new_feature_window(Duration sample_interval);

// The full window (20 samples, oldest first) after an accepted push that fills it, else nothing.
std::optional<std::vector<Figures>> feature_window_push(FeatureWindow& window, const observe::FeatureSample& sample,
                                                        platform::Instant now);

}  // namespace kvx::inference
