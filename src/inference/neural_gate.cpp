/*
 * Decides whether one model verdict becomes a finding. Each call first counts every class's
 * cooldown down by one run. It then drops verdicts of the first entry of kClassNames and verdicts
 * scoring under the threshold, and holds back a class whose cooldown is still above zero, adding
 * one to suppressed. A class that passes restarts its cooldown and gets a worded finding that
 * names the model version.
 */
#include "inference/neural_gate.h"

#include <algorithm>

#include "common/text.h"

namespace kvx::inference {

NeuralFindingGate new_neural_gate(Duration sample_interval) {
  NeuralFindingGate gate;
  const std::uint64_t seconds = std::max<std::uint64_t>(1, sample_interval.seconds);
  // With a 30 s interval, 600 / 30 = 20 runs, so a class that fired may fire again on the 20th
  // later call. A zero-second interval is read as 1 s, and any interval over 600 s still gives 1.
  gate.cooldown = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, 600 / seconds));
  return gate;
}

std::optional<observe::Finding> neural_finding_gate(NeuralFindingGate& gate, const ModelVerdict& verdict,
                                                    const std::optional<versions::Version>& version) {
  for (auto& [name, left] : gate.counters) {
    if (left > 0) --left;
  }
  if (verdict.class_name == kClassNames[0]) return std::nullopt;
  if (gate.threshold > verdict.anomaly_score) return std::nullopt;
  auto& counter = gate.counters.try_emplace(std::string(verdict.class_name), 0).first->second;
  if (counter > 0) {
    ++gate.suppressed;
    return std::nullopt;
  }
  counter = gate.cooldown;

  std::string pattern(verdict.class_name);
  std::replace(pattern.begin(), pattern.end(), '_', ' ');
  const float percent = verdict.confidence * 100.0f;
  observe::Finding finding;
  finding.subject = std::string(verdict.class_name);
  finding.message = "The local model (version " + (version ? version->text() : std::string("unversioned")) +
                    ") sees a " + pattern +
                    " pattern in the last 10 minutes of CPU, memory and disk load (" +
                    fixed_text(static_cast<double>(percent), 0) + "% confidence). Nothing was changed.";
  finding.kind = "neural_anomaly";
  finding.score = static_cast<double>(verdict.anomaly_score);
  return finding;
}

}  // namespace kvx::inference
