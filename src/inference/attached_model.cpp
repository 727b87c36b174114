/*
 * Wraps a loaded model for the observation tick. Each sample goes into the model's own window;
 * once the window is full the model runs on it, its verdict passes through the gate, which may add
 * a finding, and the tick gets an object with the class, run time, score and the gate's suppressed
 * state.
 */
#include "inference/attached_model.h"

#include <cmath>

namespace kvx::inference {
namespace {

// The score as the line shows it: three decimals in single precision, then widened.
json::Value score_value(float score) {
  // Rounded in single precision: 0.12345 becomes 123.45, then 123, then 0.123; an infinite or NaN
  // result is written as null.
  const float rounded = std::round(score * 1000.0f) / 1000.0f;
  if (!std::isfinite(rounded)) return nullptr;
  return static_cast<double>(rounded);
}

}  // namespace

AttachedModel::AttachedModel(LoadedModel model, Duration sample_interval)
    : model_(std::move(model)), window_(new_feature_window(sample_interval)), gate_(new_neural_gate(sample_interval)) {}

json::Value AttachedModel::step(const observe::FeatureSample& sample, platform::Instant now,
                                const platform::Clock& clock, std::vector<observe::Finding>& found) {
  const auto window = feature_window_push(window_, sample, now);
  if (!window) return nullptr;
  const auto t0 = clock.monotonic();
  auto verdict = run_model(*model_.plan, *window);
  if (!verdict) {
    auto error = json::Value::object();
    error.set("error", verdict.error());
    return error;
  }
  const double ms = std::chrono::duration<double, std::milli>(clock.monotonic() - t0).count();
  if (auto finding = neural_finding_gate(gate_, *verdict, model_.version)) found.push_back(std::move(*finding));
  auto neural = json::Value::object();
  neural.set("kind", verdict->class_name)
      .set("ms", json::decimal(ms, 2))
      .set("score", score_value(verdict->anomaly_score))
      .set("suppressed", gate_.suppressed);
  return neural;
}

void attach_model(observe::Observer& observer, LoadedModel model) {
  // Resetting first destroys the old model before the new one is built, so the two never exist
  // together.
  observer.model.reset();
  observer.model = std::make_unique<AttachedModel>(std::move(model), observer.interval);
}

}  // namespace kvx::inference
