/*
 * Turns an ObserveRecord into the JSON object of one observation line and serializes it with a
 * trailing newline. record_json sets the keys in alphabetical order and renders each findings
 * entry according to its form. It reads the optional disk and graphics samples one field at a
 * time, so an absent sample passes absent values on to decimal. The GPU and temperature
 * explanations are text built from the same readings.
 */
#include "observe/record.h"

#include "common/text.h"

namespace kvx::observe {
namespace {

using json::decimal;
using json::Value;

Value entry_json(const FindingEntry& entry) {
  Value v = Value::object();
  // code, decision and id are written for every form; the switch then adds only the keys that
  // belong to the entry's form.
  v.set("code", entry.code).set("decision", entry.decision).set("id", entry.id);
  switch (entry.form) {
    case FindingEntry::Form::finding:
      // protected is written only when true, so an unprotected finding has no such key.
      if (entry.is_protected) v.set("protected", true);
      v.set("score", decimal(entry.score, 2)).set("subject", entry.subject).set("why", entry.why);
      break;
    case FindingEntry::Form::baseline_anomaly:
      // A baseline anomaly carries only its z score, to 2 decimals; subject and why are not
      // written.
      v.set("z", decimal(entry.z, 2));
      break;
    case FindingEntry::Form::disk_anomaly:
      v.set("subject", entry.subject).set("why", entry.why);
      break;
  }
  return v;
}

std::string gpu_why(const std::optional<sensors::GpuSample>& graphics) {
  if (!graphics) return "GPU load is not available on this computer (no graphics counters, or not yet measured).";
  return "The graphics processor is " + fixed_text(graphics->busiest_engine_percent, 0) + "% busy (busiest engine) and uses " +
         fixed_text(graphics->dedicated_mib, 0) + " MiB of its own memory.";
}

std::string temperature_why(const std::optional<double>& celsius) {
  if (!celsius) return "Temperature is not available: this computer exposes no reliable thermal sensor to Windows.";
  return "The hottest temperature sensor reads " + fixed_text(*celsius, 0) + " degrees Celsius.";
}

// Projects one member out of an optional sample: an absent reading gives nothing, so a record
// without a disk sample yields empty values for all four disk keys.
template <class T>
std::optional<double> field(const std::optional<T>& reading, double T::*member) {
  if (!reading) return std::nullopt;
  return (*reading).*member;
}

}  // namespace

Value record_json(const ObserveRecord& r) {
  Value findings = Value::array();
  for (const auto& entry : r.findings) findings.push(entry_json(entry));
  Value v = Value::object();
  v.set("commit_used_mib", r.commit_used_mib)
      .set("cpu_percent", decimal(r.cpu_percent, 1))
      .set("disk_busy_percent", decimal(field(r.disk, &sensors::DiskSample::busy_percent), 1))
      .set("disk_iops", decimal(field(r.disk, &sensors::DiskSample::transfers_per_sec), 0))
      .set("disk_latency_ms", decimal(field(r.disk, &sensors::DiskSample::latency_ms), 2))
      .set("disk_mib_per_s", decimal(field(r.disk, &sensors::DiskSample::mib_per_sec), 1))
      .set("findings", std::move(findings))
      .set("gpu_busy_percent", decimal(field(r.graphics, &sensors::GpuSample::busiest_engine_percent), 1))
      .set("gpu_dedicated_mib", decimal(field(r.graphics, &sensors::GpuSample::dedicated_mib), 0))
      .set("gpu_why", gpu_why(r.graphics))
      .set("memory_load_percent", r.memory_load_percent)
      .set("network_latency", r.network_latency)
      .set("network_latency_ms", decimal(r.network_latency_ms, 1))
      .set("network_latency_why", r.network_latency_why)
      .set("neural", r.neural)
      .set("processes_exited", json::optional(r.processes_exited))
      .set("processes_observed", r.processes_observed)
      .set("processes_started", json::optional(r.processes_started))
      .set("tcp_retransmit_percent", decimal(r.tcp_retransmit_percent, 2))
      .set("temperature_c", decimal(r.temperature_c, 1))
      .set("temperature_why", temperature_why(r.temperature_c))
      .set("ts", r.ts)
      .set("uptime_s", r.uptime_s);
  return v;
}

std::string record_line(const ObserveRecord& record) {
  std::string line;
  line.reserve(1024);
  // reserve(1024) only sets the starting capacity; a longer line still grows the string.
  record_json(record).write_to(line);
  line.push_back('\n');
  return line;
}

}  // namespace kvx::observe
