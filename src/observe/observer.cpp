#include "observe/observer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/time_text.h"
#include "observe/record.h"

namespace kvx::observe {
namespace {

constexpr std::uint64_t kMinimumSegments = 500;

// Step 1: machine processor load since the previous tick.
std::optional<double> processor_load(Observer& o, const platform::ProcessorTimes& now) {
  std::optional<double> percent;
  if (const auto& prev = o.previous_processor_times;
      prev && now.idle >= prev->idle && now.kernel >= prev->kernel && now.user >= prev->user) {
    const std::uint64_t busy_and_idle = (now.kernel - prev->kernel) + (now.user - prev->user);
    if (busy_and_idle != 0) {
      const double d = static_cast<double>(busy_and_idle);
      percent = std::max(d - static_cast<double>(now.idle - prev->idle), 0.0) * 100 / d;
    }
  }
  o.previous_processor_times = now;
  return percent;
}

// Step 9: share of the segments sent since the previous tick that were retransmitted.
std::optional<double> tcp_retransmit_percent(Observer& o) {
  TcpCounters sum;
  bool any = false;
  for (auto family : {platform::AddressFamily::inet, platform::AddressFamily::inet6}) {
    if (auto stats = o.sources.system->tcp_statistics(family)) {
      sum.sent += stats->out_segments;
      sum.retransmitted += stats->retransmitted_segments;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  std::optional<double> percent;
  if (o.previous_tcp) {
    const std::uint64_t sent = sum.sent - o.previous_tcp->sent;
    if (sent >= kMinimumSegments) {
      const std::uint32_t retransmitted = sum.retransmitted - o.previous_tcp->retransmitted;
      const double share = std::min(static_cast<double>(retransmitted) * 100 / static_cast<double>(sent), 100.0);
      percent = std::round(share * 100) / 100;
    }
  }
  o.previous_tcp = sum;
  return percent;
}

void push_baseline_anomaly(std::vector<FindingEntry>& entries, const char* code, std::optional<double> z) {
  if (!z || !(*z > kAnomalyZ)) return;
  FindingEntry entry;
  entry.form = FindingEntry::Form::baseline_anomaly;
  entry.code = code;
  entry.decision = "ExplainOnly";
  entry.z = z;
  entries.push_back(std::move(entry));
}

// Step 19: every entry gets an id in the shared ring, or the list is emptied with the shield off.
void assign_ids(Observer& o, std::vector<FindingEntry>& entries) {
  if (!o.shield) {
    entries.clear();
    return;
  }
  if (entries.empty()) return;
  std::lock_guard lock(o.recent_findings->mutex);
  for (auto& entry : entries) entry.id = push_recent_finding(o.recent_findings->data, entry.code);
}

}  // namespace

Observer new_observer(Duration interval, ObserverSources sources) {
  Observer o;
  o.sources = sources;
  o.interval = interval;
  o.recent_findings = new_recent_findings(kRecentFindingsMax, *sources.clock, sources.process_id);
  return o;
}

Result<TickSample> observe_tick(Observer& o, LineWriter& writer) {
  ObserveRecord record;
  TickSample sample;
  std::vector<FindingEntry> entries;

  auto times = o.sources.system->system_times();
  if (!times) return fail(times.error());
  record.cpu_percent = processor_load(o, *times);
  sample.cpu_percent = record.cpu_percent;

  auto memory = o.sources.system->memory_status();
  if (!memory) return fail(memory.error());
  record.memory_load_percent = memory->memory_load;
  record.commit_used_mib = (memory->total_page_file - memory->avail_page_file) >> 20;
  sample.memory_load_percent = memory->memory_load;

  std::optional<double> z_cpu;
  if (record.cpu_percent && std::isfinite(*record.cpu_percent)) z_cpu = baseline_update(o.cpu_baseline, *record.cpu_percent);
  const auto z_mem = baseline_update(o.memory_baseline, static_cast<double>(memory->memory_load));
  push_baseline_anomaly(entries, "cpu_load_anomaly", z_cpu);
  push_baseline_anomaly(entries, "memory_load_anomaly", z_mem);

  record.tcp_retransmit_percent = tcp_retransmit_percent(o);

  const auto now = o.sources.clock->monotonic();
  o.last_tick_time = now;

  record.network_latency_why = kLatencyNotAllowedText;

  assign_ids(o, entries);
  sample.findings = static_cast<std::uint32_t>(entries.size());
  record.findings = std::move(entries);

  record.ts = static_cast<std::uint64_t>(unix_seconds_of(o.sources.clock->unix_nanoseconds()));
  record.uptime_s = o.sources.clock->boot_milliseconds() / 1000;
  if (auto written = writer.write(record_line(record)); !written) return fail(written.error());
  return sample;
}

}  // namespace kvx::observe
