/*
 * Builds user-facing findings, each with a message, a proposed action, a finding code and a score
 * in 0..1, and decides how a proposed action is treated at a given action level. The builders only
 * fill fields. decide_action maps a proposal to one of four decisions, and decision_debug_text
 * renders that decision as text. mark_sensitive_finding strips the proposal from findings whose
 * subject's last path component is a listed program, ignoring ASCII case.
 */
#include "observe/findings.h"

#include <algorithm>
#include <array>

#include "common/text.h"

namespace kvx::observe {
namespace {

// Lower-case executable names; matching ignores ASCII case and also accepts each name without its
// ".exe".
constexpr std::array<std::string_view, 21> kSensitivePrograms = {
    "keepass.exe",    "keepassxc.exe",  "1password.exe", "bitwarden.exe",      "dashlane.exe",
    "lastpass.exe",   "sacmonitor.exe", "sactools.exe",  "sacsrv.exe",         "idprotectclient.exe",
    "bit4id.exe",     "signer.exe",     "nexu.exe",      "stampitmanager.exe", "btrust.exe",
    "infonotary.exe", "multicash.exe",  "ebanking.exe",  "homebanking.exe",    "bankclient.exe",
    "paypal.exe",
};

double clamp01(double x) { return std::min(std::max(x, 0.0), 1.0); }

Finding finding(std::string subject, std::string message, ProposedAction action, std::string kind, double score) {
  return Finding{std::move(subject), std::move(message), std::move(action), std::move(kind), score};
}

// Gives e.g. Refused { reason: "text" }, with the text inserted as it stands.
std::string field_text(std::string_view variant, std::string_view field, std::string_view text) {
  std::string out(variant);
  out += " { ";
  out += field;
  out += ": \"";
  out += text;
  out += "\" }";
  return out;
}

}  // namespace

std::string decision_debug_text(const ActionDecision& decision) {
  struct Text {
    std::string operator()(const ExplainOnly&) const { return "ExplainOnly"; }
    std::string operator()(const AutoExecute& d) const { return field_text("AutoExecute", "undo", d.undo); }
    std::string operator()(const NeedsApproval& d) const { return field_text("NeedsApproval", "risk", d.risk); }
    std::string operator()(const Refused& d) const { return field_text("Refused", "reason", d.reason); }
  };
  return std::visit(Text{}, decision);
}

Finding cpu_sustained_finding(std::string_view program, double mean_percent) {
  // mean_percent is in percent of one core, so 250 reads as 2.5 cores; the score reaches 1 at 400,
  // four busy cores.
  return finding(std::string(program),
                 std::string(program) + " has kept the processor busy for the last 10 minutes (about " +
                     fixed_text(mean_percent / 100.0, 1) +
                     " cores). That is expected for builds, renders or games; otherwise it may be stuck.",
                 {}, "process_cpu_sustained", std::min(mean_percent / 400.0, 1.0));
}

Finding app_event_finding(std::string_view application, AppEventKind kind) {
  const bool crash = kind == AppEventKind::crash;
  // Crashes score 0.7 and hangs 0.5; neither proposes an action.
  return finding(std::string(application),
                 std::string(application) + " " + (crash ? "closed unexpectedly" : "stopped responding") +
                     ", according to the Windows event log. Kesto only records this; nothing was changed.",
                 {}, crash ? "application_crash" : "application_hang", crash ? 0.7 : 0.5);
}

Finding overheating_finding(double mean_celsius) {
  // The score is 0.5 at 90 degrees and rises by 0.05 per degree, so 95 gives 0.75 and 100 or more
  // gives 1.
  return finding("temperature",
                 "The computer has been running hot (about " + fixed_text(mean_celsius, 0) +
                     " degrees Celsius) for several minutes. Windows may slow the processor down to cool it; "
                     "check that the vents are not blocked.",
                 {}, "overheating", clamp01((mean_celsius - 90.0) / 20.0 + 0.5));
}

Finding disk_anomaly_finding(double z) {
  // The only builder proposing pause_own_work, which decide_action executes automatically from
  // level 1; a z of 6 scores 0.6.
  return finding(
      "disk",
      "Disk activity is far above this computer's usual level (" + fixed_text(z, 1) + " standard deviations).",
      {ProposedActionKind::pause_own_work, {}}, "disk_activity_anomaly", clamp01(z / 10.0));
}

Finding memory_growth_finding(std::string_view program, double rate_mib_per_hour) {
  // Proposes closing the program, named in the action's text; the score reaches 1 at 1000 MiB per
  // hour.
  return finding(std::string(program),
                 std::string(program) + " has kept growing its memory for the last 10 minutes (about " +
                     fixed_text(rate_mib_per_hour, 0) +
                     " MiB per hour). This often means a leak; the computer may slow down when memory runs out.",
                 {ProposedActionKind::suggest_close, std::string(program)}, "memory_growth",
                 std::min(rate_mib_per_hour / 1000.0, 1.0));
}

Finding gpu_saturated_finding(double mean_percent) {
  return finding("gpu",
                 "The graphics processor has been almost fully busy for the last 10 minutes (about " +
                     fixed_text(mean_percent, 0) +
                     "%). That is expected for games, video or AI work; otherwise programs may feel slow.",
                 {}, "gpu_saturated", clamp01(mean_percent / 100.0));
}

Finding network_latency_high_finding(double mean_ms) {
  // 300 ms, the slow-network threshold, scores 0.3.
  return finding("network",
                 "Connections to the Kesto server have been slow for several minutes (about " +
                     fixed_text(mean_ms, 0) +
                     " ms each). Online programs may respond late; the network or the provider may be congested.",
                 {}, "network_latency_high", clamp01(mean_ms / 1000.0));
}

// Level 0 only explains. Level 1 also runs the agent's own pausing or deferring with an undo note,
// and level 2 adds restart and close suggestions that wait for approval.
ActionDecision decide_action(const ProposedAction& action, std::uint8_t max_action_level) {
  switch (action.kind) {
    case ProposedActionKind::none:
      return ExplainOnly{};
    case ProposedActionKind::pause_own_work:
    case ProposedActionKind::defer_own_task:
      if (max_action_level >= 1) return AutoExecute{std::string(kUndoText)};
      return ExplainOnly{};
    case ProposedActionKind::suggest_restart:
    case ProposedActionKind::suggest_close:
      if (max_action_level >= 2) return NeedsApproval{std::string(kRiskText)};
      return ExplainOnly{};
    // These, and any value outside the listed kinds, fall through to the refusal below.
    case ProposedActionKind::terminate_process:
    case ProposedActionKind::clean_temp_files:
    case ProposedActionKind::shut_down:
      break;
  }
  // Never taken, whatever the level.
  return Refused{std::string(kRefusalReason)};
}

std::vector<std::string_view> split_path_back(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t end = path.size();
  while (true) {
    // The end == 0 check keeps end - 1 from wrapping; each part lies between the separator found
    // and the previous end. "C:\a\b.exe" gives b.exe, a, C:; "dir/" gives an empty part first; ""
    // gives one empty part.
    const std::size_t sep = end == 0 ? std::string_view::npos : path.find_last_of("\\/", end - 1);
    if (sep == std::string_view::npos) {
      parts.push_back(path.substr(0, end));
      return parts;
    }
    parts.push_back(path.substr(sep + 1, end - sep - 1));
    end = sep;
  }
}

// Linux programs have no ".exe", so a name also matches with ".exe" appended.
bool is_sensitive_program(std::string_view name_or_path) {
  constexpr std::string_view exe = ".exe";
  // front() is the last component, so a path and a bare name match alike; the substr drops the
  // four characters of ".exe" from the known name.
  const std::string_view name = split_path_back(name_or_path).front();
  return std::any_of(kSensitivePrograms.begin(), kSensitivePrograms.end(), [name, exe](std::string_view known) {
    return equal_ignoring_ascii_case(name, known) || equal_ignoring_ascii_case(name, known.substr(0, known.size() - exe.size()));
  });
}

Finding mark_sensitive_finding(Finding finding) {
  // Clearing the action makes decide_action give ExplainOnly whatever the level.
  if (is_sensitive_program(finding.subject)) {
    finding.action = ProposedAction{};
    finding.message += kSensitiveSentence;
  }
  return finding;
}

}  // namespace kvx::observe
