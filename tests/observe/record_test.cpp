/*
 * Checks the text form of one observe record: keys in sorted order, a single closing newline, the
 * default explanation texts, how numbers and sentences round, and which keys each finding form
 * writes.
 */
#include "observe/record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "latency_probe/latency_probe.h"

namespace kvx::observe {
namespace {

TEST(ObserveRecord, KeysAreSortedAndTheLineEndsInOneNewline) {
  ObserveRecord record;
  record.network_latency_why = latency_probe::kNotAllowedText;
  const auto line = record_line(record);
  // One record per line: the line must end in a newline and hold no carriage return.
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\r'), std::string::npos);
  const auto json = nlohmann::json::parse(line);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // All 23 top-level keys appear in byte order, even with the record left at its defaults apart
  // from the latency reason.
  const std::vector<std::string> want = {
      "commit_used_mib", "cpu_percent", "disk_busy_percent", "disk_iops", "disk_latency_ms", "disk_mib_per_s",
      "findings", "gpu_busy_percent", "gpu_dedicated_mib", "gpu_why", "memory_load_percent", "network_latency",
      "network_latency_ms", "network_latency_why", "neural", "processes_exited", "processes_observed",
      "processes_started", "tcp_retransmit_percent", "temperature_c", "temperature_why", "ts", "uptime_s"};
  EXPECT_EQ(keys, want);
  // With no graphics or temperature figure set, the record explains the gap in text instead.
  EXPECT_EQ(json["gpu_why"], "GPU load is not available on this computer (no graphics counters, or not yet measured).");
  EXPECT_EQ(json["temperature_why"],
            "Temperature is not available: this computer exposes no reliable thermal sensor to Windows.");
}

TEST(ObserveRecord, FiguresAreRoundedAwayFromZeroButTextsRoundHalvesToEven) {
  struct Case {
    double gpu_mib;
    const char* number;
    const char* text;
  } cases[] = {{511.5, "512.0", "512"}, {510.5, "511.0", "510"}};
  for (const auto& c : cases) {
    ObserveRecord record;
    record.cpu_percent = 12.25;
    // The fields go busy percent, latency in ms, MiB per second and operations per second, as the
    // expectations below read them; 0.125 becomes 0.13 at two places and 35.5 becomes 36.0.
    record.disk = sensors::DiskSample{12.0, 0.125, 0.0001, 35.5};
    record.graphics = sensors::GpuSample{40.0, c.gpu_mib};
    record.temperature_c = 62.5;
    const auto line = record_line(record);
    // 12.25 is exact in binary, so 12.3 shows rounding away from zero rather than a floating-point
    // error.
    EXPECT_NE(line.find("\"cpu_percent\":12.3,"), std::string::npos) << line;
    EXPECT_NE(line.find("\"disk_busy_percent\":12.0,"), std::string::npos) << line;
    EXPECT_NE(line.find("\"disk_latency_ms\":0.13,"), std::string::npos) << line;
    EXPECT_NE(line.find("\"disk_mib_per_s\":0.0,"), std::string::npos) << line;
    EXPECT_NE(line.find("\"disk_iops\":36.0,"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("\"gpu_dedicated_mib\":") + c.number + ","), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("uses ") + c.text + " MiB of its own memory."), std::string::npos) << line;
    // 62.5 in the sentence rounds half to even, giving 62.
    EXPECT_NE(line.find("The hottest temperature sensor reads 62 degrees Celsius."), std::string::npos) << line;
  }
}

TEST(ObserveRecord, EntryFormsCarryTheirOwnKeys) {
  ObserveRecord record;
  FindingEntry finding;
  finding.code = "memory_growth";
  // The inner quotes must come out escaped with a backslash in the JSON.
  finding.decision = "AutoExecute { undo: \"Kesto's own work resumes automatically when the condition clears, or from the activity log\" }";
  finding.id = "fabc-1";
  finding.is_protected = true;
  finding.score = 0.2375;
  finding.subject = "x.exe";
  finding.why = "w";
  FindingEntry baseline;
  baseline.form = FindingEntry::Form::baseline_anomaly;
  baseline.code = "cpu_load_anomaly";
  baseline.decision = "ExplainOnly";
  baseline.id = "fabc-2";
  baseline.z = 4.254;
  FindingEntry disk;
  disk.form = FindingEntry::Form::disk_anomaly;
  disk.code = "disk_activity_anomaly";
  disk.decision = "ExplainOnly";
  disk.id = "fabc-3";
  disk.subject = "disk";
  disk.why = "d";
  record.findings = {finding, baseline, disk};
  const auto line = record_line(record);
  // The plain form writes its seven keys sorted, with the score rounded to two places, 0.2375 to
  // 0.24.
  EXPECT_NE(line.find(R"({"code":"memory_growth","decision":"AutoExecute { undo: \"Kesto's own work resumes automatically when the condition clears, or from the activity log\" }","id":"fabc-1","protected":true,"score":0.24,"subject":"x.exe","why":"w"})"),
            std::string::npos)
      << line;
  // The baseline form writes only code, decision, id and z, with z at two places, 4.254 to 4.25.
  EXPECT_NE(line.find(R"({"code":"cpu_load_anomaly","decision":"ExplainOnly","id":"fabc-2","z":4.25})"), std::string::npos)
      << line;
  EXPECT_NE(line.find(R"({"code":"disk_activity_anomaly","decision":"ExplainOnly","id":"fabc-3","subject":"disk","why":"d"})"),
            std::string::npos)
      << line;

  record.findings[0].is_protected = false;
  EXPECT_EQ(record_line(record).find("protected"), std::string::npos) << "never written as false";
}

}  // namespace
}  // namespace kvx::observe
