#pragma once
// The observation line: one compact JSON object per successful tick.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.h"
#include "sensors/counters.h"

namespace kvx::observe {

// One element of the line's findings array, in one of three forms.
struct FindingEntry {
  enum class Form { finding, baseline_anomaly, disk_anomaly };
  Form form = Form::finding;
  std::string code;
  std::string decision;
  std::string id;
  bool is_protected = false;   // finding form only
  std::optional<double> score;  // finding form only
  std::string subject;          // finding and disk forms
  std::string why;              // finding and disk forms
  std::optional<double> z;      // baseline form only
};

struct ObserveRecord {
  std::uint64_t commit_used_mib = 0;
  std::optional<double> cpu_percent;
  std::optional<sensors::DiskSample> disk;
  std::vector<FindingEntry> findings;
  std::optional<sensors::GpuSample> graphics;
  std::uint32_t memory_load_percent = 0;
  std::string network_latency = "off";
  std::optional<double> network_latency_ms;
  std::string network_latency_why;
  json::Value neural;  // null, {kind, ms, score, suppressed} or {error}
  std::optional<std::uint64_t> processes_exited;
  std::uint64_t processes_observed = 0;
  std::optional<std::uint64_t> processes_started;
  std::optional<double> tcp_retransmit_percent;
  std::optional<double> temperature_c;
  std::uint64_t ts = 0;
  std::uint64_t uptime_s = 0;
};

json::Value record_json(const ObserveRecord& record);

// The line as written: compact JSON and "\n".
std::string record_line(const ObserveRecord& record);

}  // namespace kvx::observe
