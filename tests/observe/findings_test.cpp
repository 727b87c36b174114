/*
 * Table-driven tests pin down several functions. They check what the finding builders produce
 * (kind, subject, exact message, score and proposed action) and the decision decide_action gives
 * each action kind at each level. They also check the debug text of every decision, how
 * split_path_back cuts a path, which program names count as sensitive, and how
 * mark_sensitive_finding rewrites a finding about one. Each test loops over its cases under
 * SCOPED_TRACE, so a failing expectation names the row's name, path or kind.
 */
#include "observe/findings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kvx::observe {
namespace {

// The four shared strings are the exact texts the decisions and the sensitive notice carry; tests
// compare whole messages against them, so any change in wording fails several tests at once.
const std::string kUndo =
    "Kesto's own work resumes automatically when the condition clears, or from the activity log";
const std::string kRisk = "Unsaved work in that application may be lost if it is closed";
const std::string kReason =
    "Kesto never terminates processes, deletes files, shuts down or reprioritizes on its own";
// The notice begins with a space because it is appended straight onto a message that already ends
// in a full stop.
const std::string kSensitive =
    " This is a banking, payment or password program: Kesto never acts on it or suggests closing it.";

// The processor builder takes a percent and prints cores, so 96 percent prints 1.0. The scores fit
// ratios capped at 1: percent / 400 for the processor (800 gives 2, capped), (degrees − 80) / 20
// clamped to 0..1 (92.5 gives 0.625), z / 10 for disk, MiB per hour / 1000 for memory, GPU percent
// / 100 and milliseconds / 1000. Whole figures round half to even: 92.5 prints 92, 97.5 prints 98,
// 100.5 prints 100.
TEST(Findings, BuildersWordAndScoreTheirFindings) {
  // An empty action ({}) means the finding proposes nothing; in this table only disk activity
  // proposes pausing own work, with no target text, and memory growth proposes closing, naming the
  // process.
  struct Case {
    std::string name;
    Finding built;
    std::string kind, subject, message;
    double score;
    ProposedAction action;
  };
  const std::vector<Case> cases = {
      {"cpu: 0.95 lies below the half and prints 0.9",
       cpu_sustained_finding("build.exe", 95.0),
       "process_cpu_sustained",
       "build.exe",
       "build.exe has kept the processor busy for the last 10 minutes (about 0.9 cores). That is expected for "
       "builds, renders or games; otherwise it may be stuck.",
       0.2375,
       {}},
      {"cpu: 0.96 prints 1.0",
       cpu_sustained_finding("build.exe", 96.0),
       "process_cpu_sustained",
       "build.exe",
       "build.exe has kept the processor busy for the last 10 minutes (about 1.0 cores). That is expected for "
       "builds, renders or games; otherwise it may be stuck.",
       0.24,
       {}},
      {"cpu: score at most 1",
       cpu_sustained_finding("x", 800.0),
       "process_cpu_sustained",
       "x",
       "x has kept the processor busy for the last 10 minutes (about 8.0 cores). That is expected for builds, "
       "renders or games; otherwise it may be stuck.",
       1.0,
       {}},
      {"crash",
       app_event_finding("winword.exe", AppEventKind::crash),
       "application_crash",
       "winword.exe",
       "winword.exe closed unexpectedly, according to the Windows event log. Kesto only records this; nothing "
       "was changed.",
       0.7,
       {}},
      {"hang",
       app_event_finding("excel.exe", AppEventKind::hang),
       "application_hang",
       "excel.exe",
       "excel.exe stopped responding, according to the Windows event log. Kesto only records this; nothing was "
       "changed.",
       0.5,
       {}},
      {"overheating at 95",
       overheating_finding(95.0),
       "overheating",
       "temperature",
       "The computer has been running hot (about 95 degrees Celsius) for several minutes. Windows may slow the "
       "processor down to cool it; check that the vents are not blocked.",
       0.75,
       {}},
      {"overheating: an exact half prints the even neighbour",
       overheating_finding(92.5),
       "overheating",
       "temperature",
       "The computer has been running hot (about 92 degrees Celsius) for several minutes. Windows may slow the "
       "processor down to cool it; check that the vents are not blocked.",
       0.625,
       {}},
      {"overheating at 110 scores 1",
       overheating_finding(110.0),
       "overheating",
       "temperature",
       "The computer has been running hot (about 110 degrees Celsius) for several minutes. Windows may slow the "
       "processor down to cool it; check that the vents are not blocked.",
       1.0,
       {}},
      {"overheating at 80 scores 0",
       overheating_finding(80.0),
       "overheating",
       "temperature",
       "The computer has been running hot (about 80 degrees Celsius) for several minutes. Windows may slow the "
       "processor down to cool it; check that the vents are not blocked.",
       0.0,
       {}},
      {"disk: z 4.25 prints 4.2",
       disk_anomaly_finding(4.25),
       "disk_activity_anomaly",
       "disk",
       "Disk activity is far above this computer's usual level (4.2 standard deviations).",
       0.425,
       {ProposedActionKind::pause_own_work, ""}},
      {"disk: score at most 1",
       disk_anomaly_finding(1e9),
       "disk_activity_anomaly",
       "disk",
       "Disk activity is far above this computer's usual level (1000000000.0 standard deviations).",
       1.0,
       {ProposedActionKind::pause_own_work, ""}},
      {"memory growth",
       memory_growth_finding("chrome.exe", 512.5),
       "memory_growth",
       "chrome.exe",
       "chrome.exe has kept growing its memory for the last 10 minutes (about 512 MiB per hour). This often means "
       "a leak; the computer may slow down when memory runs out.",
       0.5125,
       {ProposedActionKind::suggest_close, "chrome.exe"}},
      {"memory growth: score at most 1",
       memory_growth_finding("chrome.exe", 1200.0),
       "memory_growth",
       "chrome.exe",
       "chrome.exe has kept growing its memory for the last 10 minutes (about 1200 MiB per hour). This often "
       "means a leak; the computer may slow down when memory runs out.",
       1.0,
       {ProposedActionKind::suggest_close, "chrome.exe"}},
      {"gpu",
       gpu_saturated_finding(97.5),
       "gpu_saturated",
       "gpu",
       "The graphics processor has been almost fully busy for the last 10 minutes (about 98%). That is expected "
       "for games, video or AI work; otherwise programs may feel slow.",
       0.975,
       {}},
      {"gpu: score at most 1",
       gpu_saturated_finding(100.5),
       "gpu_saturated",
       "gpu",
       "The graphics processor has been almost fully busy for the last 10 minutes (about 100%). That is expected "
       "for games, video or AI work; otherwise programs may feel slow.",
       1.0,
       {}},
      {"network",
       network_latency_high_finding(450.5),
       "network_latency_high",
       "network",
       "Connections to the Kesto server have been slow for several minutes (about 450 ms each). Online programs "
       "may respond late; the network or the provider may be congested.",
       0.4505,
       {}},
      {"network: score at most 1",
       network_latency_high_finding(2500.0),
       "network_latency_high",
       "network",
       "Connections to the Kesto server have been slow for several minutes (about 2500 ms each). Online programs "
       "may respond late; the network or the provider may be congested.",
       1.0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built.kind, c.kind);
    EXPECT_EQ(c.built.subject, c.subject);
    EXPECT_EQ(c.built.message, c.message);
    // EXPECT_DOUBLE_EQ allows a few units of last-place error, since scores such as 0.2375 come
    // out of a division and need not equal the literal bit for bit.
    EXPECT_DOUBLE_EQ(c.built.score, c.score);
    EXPECT_EQ(c.built.action, c.action);
  }
}

// The rows read as: level 0 only explains, except kinds 5 to 7, which are refused at every level;
// level 1 lets kinds 1 and 2 run automatically; from level 2 on, kinds 3 and 4 need approval.
TEST(Findings, DecisionByActionKindAndLevel) {
  const ActionDecision explain = ExplainOnly{};
  const ActionDecision automatic = AutoExecute{kUndo};
  const ActionDecision approval = NeedsApproval{kRisk};
  const ActionDecision refused = Refused{kReason};
  struct Case {
    int kind;  // the number selects the row
    std::string text;
    ActionDecision level0, level1, level2;  // level 2 stands for every level above too
  };
  const std::vector<Case> cases = {
      {0, "", explain, explain, explain},
      {1, "", explain, automatic, automatic},
      {2, "indexing", explain, automatic, automatic},
      {3, "app.exe", explain, explain, approval},
      {4, "app.exe", explain, explain, approval},
      {5, "app.exe", refused, refused, refused},
      {6, "", refused, refused, refused},
      {7, "", refused, refused, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    // The number is cast straight to the enum, so the rows depend on the enumerators' numeric
    // order; reordering them would change which kind each row tests.
    const ProposedAction action{static_cast<ProposedActionKind>(c.kind), c.text};
    EXPECT_EQ(decide_action(action, 0), c.level0);
    EXPECT_EQ(decide_action(action, 1), c.level1);
    // 255 is the largest std::uint8_t, so the loop checks that no level above 2 reaches a
    // different branch.
    for (std::uint8_t level : {2, 3, 255}) EXPECT_EQ(decide_action(action, level), c.level2);
  }
}

// Each decision prints as its variant name, followed, when it carries text, by braces holding the
// field name and the text in double quotes.
TEST(Findings, DecisionDebugText) {
  struct Case {
    ActionDecision decision;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ExplainOnly{}, "ExplainOnly"},
      {AutoExecute{kUndo}, "AutoExecute { undo: \"" + kUndo + "\" }"},
      {NeedsApproval{kRisk},
       "NeedsApproval { risk: \"Unsaved work in that application may be lost if it is closed\" }"},
      {Refused{kReason}, "Refused { reason: \"" + kReason + "\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(decision_debug_text(c.decision), c.text);
}

// Backslash and forward slash both separate components and results come last-first. Empty
// components are kept: an empty path gives one empty part, a trailing separator an empty first
// part, a leading one an empty last part, and a doubled separator an empty part between.
TEST(Findings, SplitPathBackGivesComponentsLastFirst) {
  struct Case {
    std::string path;
    std::vector<std::string_view> parts;
  };
  const std::vector<Case> cases = {
      {"C:\\Program Files/app.exe", {"app.exe", "Program Files", "C:"}},
      {"app.exe", {"app.exe"}},
      {"", {""}},
      {"dir\\", {"", "dir"}},
      {"/a", {"a", ""}},
      {"a//b", {"b", "", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(split_path_back(c.path), c.parts);
  }
}

// Only the last component decides, compared ignoring ASCII case, and it may carry at most one
// ".exe". A doubled ".exe", a trailing dot, a suffix after ".exe" or a bare ".exe" all fail.
// Nothing is trimmed, so a leading space or a trailing separator (which leaves an empty last
// component) gives false, and a sensitive directory does not count when the last component names
// another program.
TEST(Findings, SensitiveProgramsByLastComponentWithOrWithoutExeIgnoringAsciiCase) {
  struct Case {
    std::string text;
    bool sensitive;
  };
  const std::vector<Case> cases = {
      {"KeePass.exe", true},
      {"KEEPASSXC.EXE", true},
      {"C:\\Program Files\\KeePass\\KeePass.exe", true},
      {"apps/PayPal.exe", true},
      {"keepassxc", true},
      {"KeePassXC.EXE", true},
      {"bitwarden", true},
      {"/opt/1Password/1password", true},
      {"keepass", true},
      {"keepassxc2", false},
      {"keepassx", false},
      {"keepassx.exe.bak", false},
      {"keepass.exe.bak", false},
      {"keepass.exe.exe", false},
      {"keepass.", false},
      {".exe", false},
      {"paypal.exe\\", false},
      {" paypal.exe", false},
      {"KeePass.exe\\chrome.exe", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_sensitive_program(c.text), c.sensitive);
  }
}

// The list holds every name the test expects to be sensitive, each checked once with its extension
// and once without.
TEST(Findings, AllTwentyOneSensitiveNames) {
  for (const char* name :
       {"KEEPASS.EXE",    "KEEPASSXC.EXE",  "1PASSWORD.EXE", "BITWARDEN.EXE",      "DASHLANE.EXE",
        "LASTPASS.EXE",   "SACMONITOR.EXE", "SACTOOLS.EXE",  "SACSRV.EXE",         "IDPROTECTCLIENT.EXE",
        "BIT4ID.EXE",     "SIGNER.EXE",     "NEXU.EXE",      "STAMPITMANAGER.EXE", "BTRUST.EXE",
        "INFONOTARY.EXE", "MULTICASH.EXE",  "EBANKING.EXE",  "HOMEBANKING.EXE",    "BANKCLIENT.EXE",
        "PAYPAL.EXE"}) {
    EXPECT_TRUE(is_sensitive_program(name)) << name;
    // Every name ends in the four characters ".EXE", so dropping the last four leaves the bare
    // name; a string_view needs no terminator, so the shortened view is passed as it is.
    const std::string_view bare(name, std::strlen(name) - 4);
    EXPECT_TRUE(is_sensitive_program(bare)) << bare;
  }
}

// For a sensitive subject, marking resets the action to the empty one and appends the notice, so
// even level 2 only explains. Any other finding passes through unchanged and keeps its usual
// decision: approval at level 2, explanation below. In every case kind, subject and score stay the
// same.
TEST(Findings, SensitiveSubjectsProposeNothingAndSayWhy) {
  struct Case {
    std::string name;
    Finding finding;
    std::uint8_t level;
    bool marked;
    ActionDecision decision;
  };
  const std::vector<Case> cases = {
      {"memory growth of a password manager", memory_growth_finding("bitwarden.exe", 1200.0), 2, true,
       ExplainOnly{}},
      {"memory growth of a browser at level 2", memory_growth_finding("chrome.exe", 1200.0), 2, false,
       NeedsApproval{kRisk}},
      {"memory growth of a browser at level 1", memory_growth_finding("chrome.exe", 1200.0), 1, false,
       ExplainOnly{}},
      {"memory growth of a browser at level 0", memory_growth_finding("chrome.exe", 1200.0), 0, false,
       ExplainOnly{}},
      {"crash of a banking program", app_event_finding("EBanking.exe", AppEventKind::crash), 2, true,
       ExplainOnly{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Finding marked = mark_sensitive_finding(c.finding);
    EXPECT_EQ(decide_action(marked.action, c.level), c.decision);
    // The crash finding already proposes nothing, so for it marking changes only the message.
    if (c.marked) {
      EXPECT_EQ(marked.action, ProposedAction{});
      EXPECT_EQ(marked.message, c.finding.message + kSensitive);
    } else {
      EXPECT_EQ(marked.action, c.finding.action);
      EXPECT_EQ(marked.message, c.finding.message);
    }
    EXPECT_EQ(marked.subject, c.finding.subject);
    EXPECT_EQ(marked.kind, c.finding.kind);
    EXPECT_EQ(marked.score, c.finding.score);
  }
}

}  // namespace
}  // namespace kvx::observe
