#pragma once
// Turns a confident anomaly verdict into a worded finding, holding back a repeat of the same class
// until its cooldown of model runs has passed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/duration.h"
#include "inference/model_run.h"
#include "observe/findings.h"
#include "versions/version.h"

namespace kvx::inference {

inline constexpr float kNeuralThreshold = 0.9f;

struct NeuralFindingGate {
  std::map<std::string, std::uint32_t, std::less<>> counters;  // runs left of each class's cooldown
  std::uint64_t suppressed = 0;
  float threshold = kNeuralThreshold;
  std::uint32_t cooldown = 1;
};

// Cooldown max(1, 600 / max(1, whole seconds of the interval)) runs: about ten minutes.
NeuralFindingGate new_neural_gate(Duration sample_interval);

std::optional<observe::Finding> neural_finding_gate(NeuralFindingGate& gate, const ModelVerdict& verdict,
                                                    const std::optional<versions::Version>& version);

}  // namespace kvx::inference
