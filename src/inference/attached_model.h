#pragma once
// The model as the observation tick runs it: the loaded model with its own window and gate.
#include "common/duration.h"
#include "inference/feature_window.h"
#include "inference/model_loading.h"
#include "inference/neural_gate.h"
#include "observe/observer.h"

namespace kvx::inference {

class AttachedModel final : public observe::TickModel {
 public:
  AttachedModel(LoadedModel model, Duration sample_interval);
  json::Value step(const observe::FeatureSample& sample, platform::Instant now, const platform::Clock& clock,
                   std::vector<observe::Finding>& found) override;
  std::optional<versions::Version> version() const override { return model_.version; }

  const NeuralFindingGate& gate() const { return gate_; }

 private:
  LoadedModel model_;
  FeatureWindow window_;
  NeuralFindingGate gate_;
};

// Replaces any model attached before, with a fresh window and gate for the observer's interval.
void attach_model(observe::Observer& observer, LoadedModel model);

}  // namespace kvx::inference
