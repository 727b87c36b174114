/*
 * Runs the built agent as a child process and checks its command-line parsing, the console
 * command's tick count and timing, the JSON shape of each tick line and its memory-growth
 * findings. Output is split into lines, and each line is parsed as one JSON object by lines_of.
 * Each test gets its results from the exit code, the stdout and stderr text and the elapsed time
 * that run_program returns.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kvx::test {
namespace {

using namespace std::chrono_literals;

// Stderr must equal this text exactly when the command word is not accepted.
constexpr const char* kUsage =
    "usage: kvx-agent console [samples] [interval_ms] | kvx-agent service | kvx-agent enroll | kvx-agent forget-device\n";

std::vector<nlohmann::json> lines_of(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  // Parsing throws on a line that is not JSON, which fails the test. Empty output gives no lines.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST(AgentCommandLine, AnythingButACommandWordPrintsTheUsageAndExits2) {
  // The cases are no argument, a wrong case, an unknown word, an empty string and a trailing
  // space. Each of them must exit with 2 and print nothing on stdout.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"Console"}, {"help"}, {""}, {"console "}}) {
    std::vector<std::string> argv = {KVX_AGENT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto run = run_program(argv);
    EXPECT_EQ(run.exit_code, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(run.err, kUsage);
    EXPECT_EQ(run.out, "");
  }
}

TEST(ConsoleCommand, ArgumentsGiveTheTickCountOrTheDefaults) {
  // at_least is the sleep time between ticks, which is the tick count minus one, times the
  // interval: "+3" at 250 ms gives 2 × 250 = 500 ms. A bad interval falls back to one second, so
  // "2" with "x" gives 1000 ms.
  struct Case {
    std::vector<std::string> args;
    std::size_t ticks;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {{"+4", "0"}, 4, 0ms},
      {{"0"}, 0, 0ms},
      {{"-1", "0"}, 3, 0ms},
      {{"abc", "0"}, 3, 0ms},
      {{"4294967296", "0"}, 3, 0ms},
      {{"", "0"}, 3, 0ms},
      {{"+", "0"}, 3, 0ms},
      {{"2", "x"}, 2, 1000ms},
      {{"2", "-3"}, 2, 1000ms},
      {{"+3", "250"}, 3, 500ms},
      {{"1", "60000"}, 1, 0ms},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {KVX_AGENT_PATH, "console"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = run_program(argv);
    EXPECT_EQ(run.exit_code, 0) << c.args[0] << " " << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(lines_of(run.out).size(), c.ticks) << c.args[0];
    EXPECT_GE(run.elapsed, c.at_least) << c.args[0];
    // One sample never sleeps, whatever its interval.
    if (c.args == std::vector<std::string>{"1", "60000"}) {
      EXPECT_LT(run.elapsed, 30s);
    }
  }
}

TEST(ConsoleCommand, DefaultIsThreeTicksASecondApart) {
  const auto run = run_program({KVX_AGENT_PATH, "console"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(lines_of(run.out).size(), 3u);
  // Three ticks mean two one-second gaps, so at least 2000 ms.
  EXPECT_GE(run.elapsed, 2000ms);
}

TEST(ConsoleCommand, EveryKeyOfTheLineIsPresentAndWellTyped) {
  const auto run = run_program({KVX_AGENT_PATH, "console", "2", "200"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_TRUE(line["commit_used_mib"].is_number_unsigned());
    EXPECT_TRUE(line["memory_load_percent"].is_number_unsigned());
    EXPECT_TRUE(line["processes_observed"].is_number_unsigned());
    EXPECT_TRUE(line["ts"].is_number_unsigned());
    EXPECT_TRUE(line["uptime_s"].is_number_unsigned());
    for (const char* key : {"cpu_percent", "disk_busy_percent", "disk_iops", "disk_latency_ms", "disk_mib_per_s",
                            "gpu_busy_percent", "gpu_dedicated_mib", "network_latency_ms", "tcp_retransmit_percent",
                            "temperature_c"}) {
      // Numeric fields may be null when no reading exists, but otherwise they must have the stated
      // JSON number type. Using at() throws if a key is absent.
      EXPECT_TRUE(line.at(key).is_null() || line.at(key).is_number_float()) << key;
    }
    for (const char* key : {"processes_exited", "processes_started"}) {
      EXPECT_TRUE(line.at(key).is_null() || line.at(key).is_number_unsigned()) << key;
    }
    for (const char* key : {"gpu_why", "network_latency", "network_latency_why", "temperature_why"}) {
      EXPECT_TRUE(line.at(key).is_string()) << key;
    }
    EXPECT_TRUE(line.at("findings").is_array());
    EXPECT_TRUE(line.at("neural").is_null()) << "the console attaches no model";
    EXPECT_EQ(line["network_latency"], "off") << "the console never probes";
    // 23 is the number of keys checked above (5 + 10 + 2 + 4 + findings + neural), so the line has
    // no other keys.
    EXPECT_EQ(line.size(), 23u);
  }
  EXPECT_TRUE(lines[1]["cpu_percent"].is_number_float()) << "the second tick has a processor figure";
}

// A zero interval samples back to back while a small process grows its memory: the memory finding
// carries a rate measured over the ticks, a plain number. On a loaded machine a run may not see the
// grower rise over a whole window, which proves nothing either way, so up to three runs are made.
// The grower runs under a name of this test's own, so that only its findings are checked: other
// processes of the machine may grow too, under any name.
TEST(ConsoleCommand, AZeroIntervalGivesMemoryRatesFromTheMeasuredTicks) {
  const std::regex plain_rate(R"(.* \(about [0-9]+ MiB per hour\)\. .*)");
  const TempDir folder;
  // The process id in the name keeps parallel runs of this test apart.
  const std::string name = "kvx_test_memory_grower_" + std::to_string(getpid());
  std::filesystem::copy_file(KVX_MEMORY_GROWER_PATH, folder / name);
  bool grower_found = false;
  for (int run_number = 0; run_number < 3 && !grower_found; ++run_number) {
    // The grower lives only for one loop pass, so each run starts with a fresh process.
    Child grower({(folder / name).string()}, {});
    const auto run = run_program({KVX_AGENT_PATH, "console", "80", "0"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const auto& line : lines_of(run.out)) {
      for (const auto& finding : line["findings"]) {
        if (finding["code"] != "memory_growth" || finding["subject"] != name) continue;
        grower_found = true;
        // Escaped, so that a failure prints no control bytes.
        EXPECT_TRUE(std::regex_match(finding["why"].get<std::string>(), plain_rate))
            << finding.dump(-1, ' ', true);
      }
    }
  }
  EXPECT_TRUE(grower_found) << "the growing process was not reported";
}

// The agent's stdout goes into a pipe to true, which exits at once. PIPESTATUS[0] is the agent's
// own exit status, and it must be 1 with the write error on stderr rather than death by signal.
TEST(ConsoleCommand, AClosedOutputIsAFailedTickNotASignal) {
  const auto run = run_program(
      {"/bin/bash", "-c", R"("$0" console 3 200 | true; echo "${PIPESTATUS[0]}")", KVX_AGENT_PATH});
  EXPECT_EQ(run.out, "1\n");
  EXPECT_EQ(run.err, "sample failed: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace kvx::test
