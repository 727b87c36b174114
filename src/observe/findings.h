#pragma once
// Findings as the user reads them, the decision each one gets, and the rule that banking, payment,
// password and signing programs are never the target of any action or suggestion.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kvx::observe {

// The number of each kind selects its row of the decision table.
enum class ProposedActionKind : std::uint8_t {
  none = 0,
  pause_own_work = 1,
  defer_own_task = 2,     // carries the task
  suggest_restart = 3,    // carries the program
  suggest_close = 4,      // carries the program
  terminate_process = 5,  // carries the program
  clean_temp_files = 6,
  shut_down = 7,
};

struct ProposedAction {
  ProposedActionKind kind = ProposedActionKind::none;
  std::string text;  // only kinds 2 to 5 carry one; empty otherwise
  bool operator==(const ProposedAction&) const = default;
};

struct Finding {
  std::string subject;
  std::string message;
  ProposedAction action;
  std::string kind;  // the finding code, e.g. "memory_growth"
  double score = 0.0;
};

struct ExplainOnly {
  bool operator==(const ExplainOnly&) const = default;
};
struct AutoExecute {
  std::string undo;
  bool operator==(const AutoExecute&) const = default;
};
struct NeedsApproval {
  std::string risk;
  bool operator==(const NeedsApproval&) const = default;
};
struct Refused {
  std::string reason;
  bool operator==(const Refused&) const = default;
};
using ActionDecision = std::variant<ExplainOnly, AutoExecute, NeedsApproval, Refused>;

inline constexpr std::string_view kUndoText =
    "Kesto's own work resumes automatically when the condition clears, or from the activity log";
inline constexpr std::string_view kRiskText = "Unsaved work in that application may be lost if it is closed";
inline constexpr std::string_view kRefusalReason =
    "Kesto never terminates processes, deletes files, shuts down or reprioritizes on its own";
inline constexpr std::string_view kSensitiveSentence =
    " This is a banking, payment or password program: Kesto never acts on it or suggests closing it.";

// The decision key of a finding entry, e.g. NeedsApproval { risk: "..." }.
std::string decision_debug_text(const ActionDecision& decision);

enum class AppEventKind { crash, hang };

Finding cpu_sustained_finding(std::string_view program, double mean_percent);
Finding app_event_finding(std::string_view application, AppEventKind kind);
Finding overheating_finding(double mean_celsius);
Finding disk_anomaly_finding(double z);
Finding memory_growth_finding(std::string_view program, double rate_mib_per_hour);
Finding gpu_saturated_finding(double mean_percent);
Finding network_latency_high_finding(double mean_ms);

ActionDecision decide_action(const ProposedAction& action, std::uint8_t max_action_level);

// Components from the last to the first, split at '\' and '/'; always at least one (maybe empty).
std::vector<std::string_view> split_path_back(std::string_view path);

// The last path component is one of the known banking, payment, password or signing programs, as
// it stands or with ".exe" appended.
bool is_sensitive_program(std::string_view name_or_path);

// A finding about a sensitive program proposes nothing and says why.
Finding mark_sensitive_finding(Finding finding);

}  // namespace kvx::observe
