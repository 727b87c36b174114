/*
 * Runs one observation tick over the machine's sensors and writes one record line. observe_tick
 * reads processor times, memory, disk, graphics, temperature, TCP counters, the process list, a
 * latency probe and crash events in that order. It feeds the detectors and previous readings kept
 * in the Observer, so the processor and TCP figures and the process counts appear only from the
 * second tick. The findings collected then get the sensitive-program rule, a decision and, with
 * the shield on, an id in the shared recent-findings ring before the record is written.
 */
#include "observe/observer.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "common/time_text.h"
#include "observe/findings.h"
#include "observe/record.h"
#include "processes/process_list.h"

namespace kvx::observe {
namespace {

// A retransmit share is computed only when at least this many segments went out since the previous
// tick.
constexpr std::uint64_t kMinimumSegments = 500;
constexpr std::size_t kCrashEventsPerTick = 100;

// Machine processor load since the previous tick.
std::optional<double> processor_load(Observer& o, const platform::ProcessorTimes& now) {
  std::optional<double> percent;
  if (const auto& prev = o.previous_processor_times;
      prev && now.idle >= prev->idle && now.kernel >= prev->kernel && now.user >= prev->user) {
    // The kernel and user deltas are taken as the whole elapsed time, idle included, and idle is
    // subtracted: kernel 60, user 40 and idle 50 give 50 percent. A counter that went backwards
    // gives no figure.
    const std::uint64_t busy_and_idle = (now.kernel - prev->kernel) + (now.user - prev->user);
    if (busy_and_idle != 0) {
      const double d = static_cast<double>(busy_and_idle);
      percent = std::max(d - static_cast<double>(now.idle - prev->idle), 0.0) * 100 / d;
    }
  }
  // Stored even without a figure, so the next tick measures from this reading.
  o.previous_processor_times = now;
  return percent;
}

// Share of the segments sent since the previous tick that were retransmitted.
std::optional<double> tcp_retransmit_percent(Observer& o) {
  platform::TcpStatistics sum;
  bool any = false;
  for (auto family : {platform::AddressFamily::inet, platform::AddressFamily::inet6}) {
    if (auto stats = o.sources.system->tcp_statistics(family)) {
      sum.out_segments += stats->out_segments;
      sum.retransmitted_segments += stats->retransmitted_segments;
      any = true;
    }
  }
  // Without either family's counters the previous sum stays, so the next successful reading is
  // compared with the last one that succeeded.
  if (!any) return std::nullopt;
  std::optional<double> percent;
  if (o.previous_tcp) {
    const std::uint64_t sent = sum.out_segments - o.previous_tcp->out_segments;
    if (sent >= kMinimumSegments) {
      const std::uint32_t retransmitted = sum.retransmitted_segments - o.previous_tcp->retransmitted_segments;
      const double share = std::min(static_cast<double>(retransmitted) * 100 / static_cast<double>(sent), 100.0);
      // E.g. 1000 segments sent and 23 retransmitted give 2.3; the share is capped at 100 and
      // rounded to two decimals.
      percent = std::round(share * 100) / 100;
    }
  }
  o.previous_tcp = sum;
  return percent;
}

void push_baseline_anomaly(std::vector<FindingEntry>& entries, const char* code, std::optional<double> z) {
  // Only a z above 4 is kept, so a value far below the mean never gives an entry. These entries
  // carry no subject, message or score and go straight to the entry list, past the
  // sensitive-program rule.
  if (!z || !(*z > kAnomalyZ)) return;
  FindingEntry entry;
  entry.form = FindingEntry::Form::baseline_anomaly;
  entry.code = code;
  entry.decision = "ExplainOnly";
  entry.z = z;
  entries.push_back(std::move(entry));
}

// The disk sample and its anomaly entry, which skips the finding list.
std::optional<sensors::DiskSample> sample_disk(Observer& o, std::vector<FindingEntry>& entries) {
  if (!o.disk_counters) return std::nullopt;
  auto sample = sensors::sample_disk_counters(*o.disk_counters);
  // Both the reading and its sample must be present; the sample is returned even when its busy
  // figure is not finite and so feeds no baseline.
  if (!sample || !*sample) return std::nullopt;
  const auto& s = **sample;
  if (std::isfinite(s.busy_percent)) {
    if (const auto z = baseline_update(o.disk_baseline, s.busy_percent); z && *z > kAnomalyZ) {
      const Finding finding = disk_anomaly_finding(*z);
      FindingEntry entry;
      entry.form = FindingEntry::Form::disk_anomaly;
      entry.code = finding.kind;
      // The disk finding proposes pausing own work, so its decision depends on the action level.
      entry.decision = decision_debug_text(decide_action(finding.action, o.max_action_level));
      entry.subject = finding.subject;
      entry.why = finding.message;
      entries.push_back(std::move(entry));
    }
  }
  return s;
}

// Feeds each listed process's windows and counts the processes started and exited since the
// previous listing, whose set the window map holds. Memory findings come before processor findings,
// each in list order. Moving the map nodes keeps a lasting process free of allocations.
void detect_per_process(Observer& o, const std::vector<processes::ProcessEntry>& list, platform::Instant now,
                        double wall, ObserveRecord& record, std::vector<Finding>& found) {
  // Entries still left in the old map after the loop belong to processes no longer listed; they
  // are dropped when the new map replaces it.
  decltype(o.process_windows) windows;
  windows.reserve(list.size());
  const std::size_t listed_before = o.process_windows.size();
  std::uint64_t kept = 0;
  std::vector<Finding> busy;
  const double at_seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  for (const auto& p : list) {
    // A process is known by pid and name together, so a reused pid under another name starts fresh
    // windows.
    ProcessKey key{p.pid, p.name};
    auto node = o.process_windows.extract(key);
    if (node) ++kept;
    ProcessWindows fresh;
    ProcessWindows& w = node ? node.mapped() : fresh;

    const auto rate = memory_growth_push(w.memory, p.private_mib, at_seconds);
    // reported holds whether the condition held at the previous push, so only the first push of an
    // episode adds a finding.
    if (rate && !w.memory.reported) found.push_back(memory_growth_finding(p.name, *rate));
    w.memory.reported = rate.has_value();

    if (!node) {
      // A newly seen process only records its processor time; its first load comes on the next
      // tick, measured from this reading.
      w.cpu = new_process_cpu_window(p.cpu_seconds);
    } else if (const auto mean = process_cpu_push(w.cpu, p.cpu_seconds, wall)) {
      busy.push_back(cpu_sustained_finding(p.name, *mean));
    }

    if (node) {
      windows.insert(std::move(node));
    } else {
      windows.emplace(std::move(key), std::move(fresh));
    }
  }
  // The first listing has no earlier set, so no counts are set. Later, with 100 listed before, 102
  // now and 98 of them kept, 4 started and 2 exited.
  if (o.listed_before) {
    record.processes_started = list.size() - kept;
    record.processes_exited = listed_before - kept;
  }
  o.listed_before = true;
  o.process_windows = std::move(windows);
  std::move(busy.begin(), busy.end(), std::back_inserter(found));
}

// Crash and hang events since the cursor; the first tick only places the cursor.
void read_crash_events(Observer& o, TickSample& sample, std::vector<Finding>& found) {
  if (o.sources.events == nullptr) return;
  if (!o.crash_cursor) {
    // If no latest id can be read, the cursor stays empty and the next tick tries again.
    if (auto latest = crashes::latest_event_record_id(*o.sources.events)) o.crash_cursor = *latest;
    return;
  }
  auto events = crashes::query_crash_events(*o.sources.events, *o.crash_cursor, kCrashEventsPerTick);
  if (!events || events->empty()) return;
  // The cursor moves to the last event returned, so the next tick continues from there.
  o.crash_cursor = events->back().record_id;
  for (const auto& event : *events) {
    const bool crash = event.kind == crashes::CrashKind::crash;
    (crash ? sample.app_crashes : sample.app_hangs) += 1;
    found.push_back(app_event_finding(event.application, crash ? AppEventKind::crash : AppEventKind::hang));
  }
}

// The tick's figures for the model; without a processor figure and a disk sample it is absent.
FeatureSample feature_sample(const ObserveRecord& record) {
  FeatureSample sample;
  if (!record.cpu_percent || !record.disk) return sample;
  sample.present = true;
  sample.cpu_percent = static_cast<float>(*record.cpu_percent);
  sample.memory_percent = static_cast<float>(record.memory_load_percent);
  sample.disk_latency_ms = static_cast<float>(record.disk->latency_ms);
  sample.disk_mib_per_s = static_cast<float>(record.disk->mib_per_sec);
  sample.disk_transfers_per_s = static_cast<float>(record.disk->transfers_per_sec);
  return sample;
}

// Every finding gets the sensitive-program rule and its decision.
void append_finding_entries(const Observer& o, std::vector<Finding>& found, std::vector<FindingEntry>& entries) {
  for (auto& raw : found) {
    const Finding finding = mark_sensitive_finding(std::move(raw));
    FindingEntry entry;
    entry.code = finding.kind;
    entry.decision = decision_debug_text(decide_action(finding.action, o.max_action_level));
    // is_protected is recomputed from the subject, so it matches the rule just applied.
    entry.is_protected = is_sensitive_program(finding.subject);
    entry.score = finding.score;
    entry.subject = finding.subject;
    entry.why = finding.message;
    entries.push_back(std::move(entry));
  }
}

// Every entry gets an id in the shared ring, or the list is emptied with the shield off.
void assign_ids(Observer& o, std::vector<FindingEntry>& entries) {
  // With the shield off every entry of the tick is dropped, baseline ones included, so the record
  // lists none and the sample counts zero.
  if (!o.shield) {
    entries.clear();
    return;
  }
  if (entries.empty()) return;
  // The lock is held across all pushes of the tick, so its ids are handed out together.
  std::lock_guard lock(o.recent_findings->mutex);
  for (auto& entry : entries) entry.id = push_recent_finding(o.recent_findings->data, entry.code);
}

}  // namespace

Observer new_observer(Duration interval, ObserverSources sources) {
  Observer o;
  o.sources = sources;
  o.interval = interval;
  // Without a counter source no disk, graphics or thermal query opens; a failed open leaves only
  // its own query absent and the detector fed by it idle.
  if (sources.pdh != nullptr) {
    if (auto disk = sensors::open_disk_counters(*sources.pdh)) o.disk_counters = std::move(*disk);
    if (auto graphics = sensors::open_counter_query(*sources.pdh, sensors::kGraphicsCounterPaths)) {
      o.graphics_query = std::move(*graphics);
    }
    if (auto thermal = sensors::open_counter_query(*sources.pdh, sensors::kThermalCounterPaths)) {
      o.thermal_query = std::move(*thermal);
    }
  }
  // sources.clock is dereferenced here and in every tick, so it must be set.
  o.recent_findings = new_recent_findings(kRecentFindingsMax, *sources.clock, sources.process_id);
  return o;
}

Result<TickSample> observe_tick(Observer& o, LineWriter& writer) {
  ObserveRecord record;
  TickSample sample;
  std::vector<FindingEntry> entries;
  std::vector<Finding> found;

  auto times = o.sources.system->system_times();
  // A failure here, at the memory status, at the listing or at the write ends the tick with that
  // error; state already updated, such as the previous processor times, keeps its new value.
  if (!times) return fail(times.error());
  record.cpu_percent = processor_load(o, *times);
  sample.cpu_percent = record.cpu_percent;

  auto memory = o.sources.system->memory_status();
  if (!memory) return fail(memory.error());
  record.memory_load_percent = memory->memory_load;
  // Commit used is page-file total minus available, shifted from bytes to MiB.
  record.commit_used_mib = (memory->total_page_file - memory->avail_page_file) >> 20;
  sample.memory_load_percent = memory->memory_load;
  o.sources.processes->set_swap_present(memory->swap_present);

  std::optional<double> z_cpu;
  // Only a finite processor figure feeds its baseline; the memory figure is fed every tick.
  if (record.cpu_percent && std::isfinite(*record.cpu_percent)) z_cpu = baseline_update(o.cpu_baseline, *record.cpu_percent);
  const auto z_mem = baseline_update(o.memory_baseline, static_cast<double>(memory->memory_load));
  push_baseline_anomaly(entries, "cpu_load_anomaly", z_cpu);
  push_baseline_anomaly(entries, "memory_load_anomaly", z_mem);

  record.disk = sample_disk(o, entries);
  if (record.disk) {
    sample.disk_busy_percent = record.disk->busy_percent;
    sample.disk_latency_ms = record.disk->latency_ms;
  }

  if (o.graphics_query) {
    if (auto gpu = sensors::sample_gpu(*o.graphics_query); gpu && *gpu) {
      record.graphics = **gpu;
    }
  }
  if (o.thermal_query) {
    if (auto celsius = sensors::sample_hottest_temperature(*o.thermal_query); celsius && *celsius) {
      record.temperature_c = **celsius;
    }
  }
  // An absent sample counts as a break, so a failing sensor re-arms the run.
  if (const auto mean = sustained_window_push(o.gpu_window, record.graphics.has_value(),
                                              record.graphics ? record.graphics->busiest_engine_percent : 0)) {
    found.push_back(gpu_saturated_finding(*mean));
  }
  if (const auto mean = sustained_window_push(o.temperature_window, record.temperature_c.has_value(),
                                              record.temperature_c.value_or(0))) {
    found.push_back(overheating_finding(*mean));
  }

  record.tcp_retransmit_percent = tcp_retransmit_percent(o);

  auto listed = processes::list_processes(*o.sources.processes);
  if (!listed) return fail(listed.error());
  const auto& list = *listed;
  record.processes_observed = list.size();
  // The time of the process readings, before the latency probe, which may take seconds.
  const auto now = o.sources.clock->monotonic();
  double wall = 0;
  // wall stays 0 on the first tick and when the clock has not advanced, which gives each process a
  // load of 0 this tick.
  if (o.last_tick_time && now > *o.last_tick_time) wall = std::chrono::duration<double>(now - *o.last_tick_time).count();
  o.last_tick_time = now;

  const bool sensitive_running =
      std::any_of(list.begin(), list.end(), [](const auto& p) { return is_sensitive_program(p.name); });
  // The probe is told whether a sensitive program is running. Without a probe target the result
  // counts as not allowed, and anything but a measurement breaks the slow-network run.
  const auto latency = o.probe_target ? latency_probe::probe_latency(*o.probe_target, sensitive_running)
                                      : latency_probe::LatencyProbeResult{latency_probe::NotAllowed{}};
  const auto* measured = std::get_if<latency_probe::Measured>(&latency);
  if (const auto mean = sustained_window_push(o.latency_window, measured != nullptr,
                                              measured != nullptr ? measured->milliseconds : 0)) {
    found.push_back(network_latency_high_finding(*mean));
  }
  record.network_latency = latency_probe::latency_line_value(latency);
  if (measured != nullptr) record.network_latency_ms = measured->milliseconds;
  record.network_latency_why = latency_probe::latency_status_text(latency);

  detect_per_process(o, list, now, wall, record, found);
  read_crash_events(o, sample, found);
  // The model step gets the list of findings collected so far, before they become entries.
  if (o.model) record.neural = o.model->step(feature_sample(record), now, *o.sources.clock, found);

  append_finding_entries(o, found, entries);
  assign_ids(o, entries);
  sample.findings = static_cast<std::uint32_t>(entries.size());
  record.findings = std::move(entries);

  record.ts = static_cast<std::uint64_t>(unix_seconds_of(o.sources.clock->unix_nanoseconds()));
  record.uptime_s = o.sources.clock->boot_milliseconds() / 1000;
  if (auto written = writer.write(record_line(record)); !written) return fail(written.error());
  return sample;
}

}  // namespace kvx::observe
