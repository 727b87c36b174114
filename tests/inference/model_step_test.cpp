/*
 * Checks the path from samples to findings. A FeatureWindow gathers accepted samples pushed within
 * a maximum gap of each other, and empties on a refused sample or a longer gap. model_input scales
 * a full window into the model's input, and verdict_of picks the winning class. A NeuralGate holds
 * back findings below the score threshold, normal verdicts, and repeats within a per-class
 * cooldown counted in runs. AttachedModel chains these on each step, returns a JSON summary, and
 * appends any finding the gate lets through.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "inference/attached_model.h"
#include "inference/feature_window.h"
#include "inference/model_run.h"
#include "inference/neural_gate.h"
#include "support/fake_clock.h"

namespace kvx::inference {
namespace {

using namespace std::chrono_literals;

// A sample that passes every check. Only the first and last figures can be varied.
observe::FeatureSample sample(float cpu = 20, float transfers = 30) {
  return {true, cpu, 40, 2, 5, transfers};
}

// Fills the window with accepted pushes one interval apart; returns the time of the last one.
platform::Instant fill(FeatureWindow& window, platform::Instant at, int pushes, std::chrono::seconds step = 30s) {
  // None of these pushes may fill the window.
  for (int i = 0; i < pushes; ++i, at += step) EXPECT_FALSE(feature_window_push(window, sample(), at));
  return at - step;
}

TEST(FeatureWindow, FullAfterTwentyCleanPushesThenSlides) {
  auto window = new_feature_window(Duration{30, 0});
  // The largest allowed gap is the interval plus half of it: 30 + 15 = 45 s.
  EXPECT_EQ(window.max_gap, 45s);
  const auto last = fill(window, platform::Instant{}, 19);
  auto full = feature_window_push(window, sample(99), last + 30s);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 20u);
  // The newest sample is last in the returned window.
  EXPECT_EQ(full->back()[0], 99);
  auto slid = feature_window_push(window, sample(98), last + 60s);
  ASSERT_TRUE(slid);
  // After one more push, the 99 sample has moved from index 19 to 18, so the oldest sample was
  // dropped.
  EXPECT_EQ((*slid)[18][0], 99);
}

TEST(FeatureWindow, GapLongerThanOneAndAHalfIntervalsEmptiesIt) {
  for (auto [gap, kept] : {std::pair{45s, true}, std::pair{46s, false}}) {
    auto window = new_feature_window(Duration{30, 0});
    const auto last = fill(window, platform::Instant{}, 19);
    EXPECT_EQ(feature_window_push(window, sample(), last + gap).has_value(), kept) << gap.count();
    // At 45 s the window slides and stays full. At 46 s it restarts with only the new sample.
    EXPECT_EQ(window.samples.size(), kept ? 20u : 1u);
  }
  // The interval halved to the nanosecond; a huge interval saturates instead of wrapping.
  EXPECT_EQ(new_feature_window(Duration{0, 1}).max_gap, 1ns);
  EXPECT_EQ(new_feature_window(Duration{UINT64_MAX / 1000, 0}).max_gap, std::chrono::nanoseconds::max());
}

TEST(FeatureWindow, RefusedSamplesEmptyIt) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Refused here: a false first flag, a first figure of 100.5 or -0.5, a second figure of 100.01,
  // and a last figure that is negative, NaN or infinite.
  const observe::FeatureSample refused[] = {
      {false, 1, 1, 1, 1, 1}, sample(100.5f), sample(20, -1), sample(20, nan), sample(20, inf),
      {true, 1, 100.01f, 1, 1, 1}, {true, -0.5f, 1, 1, 1, 1},
  };
  for (const auto& bad : refused) {
    auto window = new_feature_window(Duration{30, 0});
    const auto last = fill(window, platform::Instant{}, 19);
    EXPECT_FALSE(feature_window_push(window, bad, last + 30s));
    EXPECT_TRUE(window.samples.empty());
    EXPECT_EQ(window.last_push, last + 30s);  // the refused push still counts for the gap
  }
  auto window = new_feature_window(Duration{30, 0});
  const auto last = fill(window, platform::Instant{}, 19);
  // Exactly 100 and negative zero are accepted, so the bounds are inclusive and -0.0 does not
  // count as below zero. This twentieth push fills the window.
  EXPECT_TRUE(feature_window_push(window, sample(100, -0.0f), last + 30s));
}

TEST(ModelInput, FeaturesAreScaledAndComparedWithTheFirstFive) {
  // Each sample gives ten inputs: its five scaled figures, then how far each lies from the first
  // five samples. The last sample's inputs start at 19 × 10 = 190.
  std::vector<Figures> window(kWindowSamples, Figures{50, 25, 1000, 2000, 100000});
  window[19] = {100, 100, 5000, 0, 0};
  const auto input = model_input(window);
  EXPECT_EQ(input[0], 0.5f);
  EXPECT_EQ(input[1], 0.25f);
  EXPECT_EQ(input[2], 1.0f);  // ln 1001 / ln 1001
  EXPECT_EQ(input[3], 1.0f);
  EXPECT_EQ(input[4], 1.0f);
  for (int k = 5; k < 10; ++k) EXPECT_EQ(input[k], 0.0f) << k;  // constant load: no drift
  EXPECT_EQ(input[190 + 2], 1.0f);                               // 5000 ms clamps to 1
  // Here 100 scales to 1.0 against 0.5 for the first five samples, a drift of 0.5. Below, 0 scales
  // to 0 against 1.0, a drift of -1.
  EXPECT_EQ(input[190 + 5], 0.5f);
  EXPECT_EQ(input[190 + 8], -1.0f);
}

TEST(Verdict, HighestValueWinsAndTiesGoToTheLowerClass) {
  // Classes go by index: 0 normal, 1 memory_leak, 2 cpu_hog, 3 disk_saturation. The score is 1
  // minus the normal value (1 - 0.1 = 0.9), and the confidence is the winning value.
  auto v = verdict_of({0.1f, 0.4f, 0.4f, 0.1f});
  EXPECT_EQ(v.class_name, "memory_leak");
  EXPECT_FLOAT_EQ(v.anomaly_score, 0.9f);
  EXPECT_FLOAT_EQ(v.confidence, 0.4f);
  EXPECT_EQ(verdict_of({0.25f, 0.25f, 0.25f, 0.25f}).class_name, "normal");
  EXPECT_EQ(verdict_of({0.1f, 0.2f, 0.3f, 0.4f}).class_name, "disk_saturation");
  EXPECT_EQ(verdict_of({0.1f, 0.2f, 0.6f, 0.1f}).class_name, "cpu_hog");
}

ModelVerdict anomaly(float score, float confidence, std::string_view name = "memory_leak") {
  // The values are {1 - score, confidence, 0, 0}. The class name is given directly, not derived
  // from the values.
  return {name, {1 - score, confidence, 0, 0}, score, confidence};
}

TEST(NeuralGate, CooldownFollowsTheInterval) {
  // The cooldown counts gate runs. A 30 s interval gives 20 runs and 31.9 s gives 19. A 1000 s
  // interval still waits 1 run, and a half-second interval gives 600.
  EXPECT_EQ(new_neural_gate(Duration{30, 0}).cooldown, 20u);
  EXPECT_EQ(new_neural_gate(Duration{1000, 0}).cooldown, 1u);
  EXPECT_EQ(new_neural_gate(Duration{0, 500'000'000}).cooldown, 600u);
  EXPECT_EQ(new_neural_gate(Duration{31, 900'000'000}).cooldown, 19u);
}

TEST(NeuralGate, ConfidentAnomalyIsWorded) {
  auto gate = new_neural_gate(Duration{30, 0});
  auto finding = neural_finding_gate(gate, anomaly(0.95f, 0.93f), versions::Version{1, 4, 0});
  ASSERT_TRUE(finding);
  EXPECT_EQ(finding->subject, "memory_leak");
  EXPECT_EQ(finding->kind, "neural_anomaly");
  // The float score is carried as a double holding the float's value, not the decimal 0.95.
  EXPECT_EQ(finding->score, static_cast<double>(0.95f));
  EXPECT_EQ(finding->action, observe::ProposedAction{});
  EXPECT_EQ(finding->message,
            "The local model (version 1.4.0) sees a memory leak pattern in the last 10 minutes of CPU, memory and "
            "disk load (93% confidence). Nothing was changed.");

  struct Case {
    float confidence;
    const char* percent;
  };
  // Confidence is shown to the nearest whole percent: 93.4 gives 93 and 93.6 gives 94.
  for (const auto& c : {Case{0.934f, "(93% confidence)"}, Case{0.936f, "(94% confidence)"}}) {
    auto fresh = new_neural_gate(Duration{30, 0});
    auto f = neural_finding_gate(fresh, anomaly(0.95f, c.confidence, "disk_saturation"), std::nullopt);
    ASSERT_TRUE(f);
    EXPECT_NE(f->message.find(c.percent), std::string::npos) << f->message;
    // Without a version the text says unversioned, and the underscore in the class name becomes a
    // space.
    EXPECT_NE(f->message.find("(version unversioned) sees a disk saturation pattern"), std::string::npos);
  }
}

TEST(NeuralGate, ThresholdAndNormalHoldBack) {
  auto gate = new_neural_gate(Duration{30, 0});
  EXPECT_FALSE(neural_finding_gate(gate, anomaly(0.8999f, 0.9f), std::nullopt));
  // A normal verdict does not fire even with a high score, and neither refusal starts a cooldown.
  EXPECT_FALSE(neural_finding_gate(gate, anomaly(0.99f, 0.9f, "normal"), std::nullopt));
  EXPECT_TRUE(gate.counters.empty());
  // A score of 0.9 meets the threshold exactly and fires even though confidence is only 0.5, so
  // confidence does not gate.
  EXPECT_TRUE(neural_finding_gate(gate, anomaly(0.9f, 0.5f), std::nullopt));  // equal to the threshold passes
}

TEST(NeuralGate, RepeatWaitsForTheCooldownPerClass) {
  auto gate = new_neural_gate(Duration{30, 0});
  // Counted in runs: run 1 fires and sets memory_leak's counter to 20, then run 2 is held and
  // counts it down to 19.
  ASSERT_TRUE(neural_finding_gate(gate, anomaly(0.95f, 0.9f), std::nullopt));
  EXPECT_FALSE(neural_finding_gate(gate, anomaly(0.95f, 0.9f), std::nullopt));
  EXPECT_EQ(gate.suppressed, 1u);
  EXPECT_EQ(gate.counters["memory_leak"], 19u);
  // On run 3, cpu_hog has its own counter and fires. Runs 4 to 19 are normal verdicts, which still
  // count the memory_leak counter down.
  EXPECT_TRUE(neural_finding_gate(gate, anomaly(0.95f, 0.9f, "cpu_hog"), std::nullopt));  // its own counter
  for (int run = 4; run < 20; ++run) EXPECT_FALSE(neural_finding_gate(gate, anomaly(0.95f, 0.3f, "normal"), std::nullopt));
  EXPECT_FALSE(neural_finding_gate(gate, anomaly(0.95f, 0.9f), std::nullopt));  // run 20 of 20: still held
  EXPECT_EQ(gate.suppressed, 2u);
  // Run 21 is the fired run plus 20, and the counter has run out.
  EXPECT_TRUE(neural_finding_gate(gate, anomaly(0.95f, 0.9f), std::nullopt));  // run 21 = fired run + 20

  auto every_run = new_neural_gate(Duration{1000, 0});
  // A cooldown of 1 lets every run fire.
  EXPECT_TRUE(neural_finding_gate(every_run, anomaly(0.95f, 0.9f), std::nullopt));
  EXPECT_TRUE(neural_finding_gate(every_run, anomaly(0.95f, 0.9f), std::nullopt));
}

// Scripted outputs in place of the engine.
class ScriptedPlan final : public ModelPlan {
 public:
  explicit ScriptedPlan(std::vector<float> output) : output_(std::move(output)) {}
  // Ignores the input and returns the same output on every run.
  Result<std::vector<float>> run(std::span<const float, kInputValues>) override { return output_; }

 private:
  std::vector<float> output_;
};

TEST(AttachedModel, FullWindowRunsTheModelAndReportsIt) {
  test::FakeClock clock;
  AttachedModel model({std::make_unique<ScriptedPlan>(std::vector<float>{0.048f, 0.93f, 0.01f, 0.012f}),
                       versions::Version{1, 4, 0}},
                      Duration{30, 0});
  std::vector<observe::Finding> found;
  for (int i = 0; i < 19; ++i) {
    // Until the window holds 20 samples, each step reports null and runs nothing.
    EXPECT_EQ(model.step(sample(), clock.monotonic(), clock, found).dump(), "null");
    clock.advance(30s);
  }
  // On the twentieth step, 0.93 wins as memory_leak. The score 1 - 0.048 is printed as the float's
  // double value, and ms is 0.0 because the fake clock does not move during the run.
  EXPECT_EQ(model.step(sample(), clock.monotonic(), clock, found).dump(),
            R"({"kind":"memory_leak","ms":0.0,"score":0.9520000219345093,"suppressed":0})");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "neural_anomaly");
  clock.advance(30s);
  // The next step slides the still-full window and runs again, but the gate holds the repeat:
  // suppressed becomes 1 and no finding is added.
  EXPECT_EQ(model.step(sample(), clock.monotonic(), clock, found).dump(),
            R"({"kind":"memory_leak","ms":0.0,"score":0.9520000219345093,"suppressed":1})");
  EXPECT_EQ(found.size(), 1u);
}

TEST(AttachedModel, RunErrorIsReportedAndLeavesTheGate) {
  test::FakeClock clock;
  AttachedModel model({std::make_unique<ScriptedPlan>(std::vector<float>{0.1f, 0.9f}), std::nullopt}, Duration{30, 0});
  std::vector<observe::Finding> found;
  json::Value last;
  for (int i = 0; i < 20; ++i, clock.advance(30s)) last = model.step(sample(), clock.monotonic(), clock, found);
  // Two values are a run error. The step reports its text, and the verdict never reaches the gate,
  // whose counters stay empty.
  EXPECT_EQ(last.dump(), R"({"error":"model output is not 4 classes"})");
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(model.gate().counters.empty());
}

}  // namespace
}  // namespace kvx::inference
