#include "main/service_host.h"

#include <algorithm>
#include <variant>

#include "data_folder/log_files.h"
#include "platform/fs.h"
#include "processes/process_list.h"

namespace kvx::main_cmd {
namespace {

class AppendLineWriter final : public observe::LineWriter {
 public:
  explicit AppendLineWriter(platform::AppendFile& file) : file_(file) {}
  Status write(std::string_view bytes) override { return file_.write(bytes); }

 private:
  platform::AppendFile& file_;
};

// Without an identity or an outbox the phase ends at once: the record is dropped.
void delivery_phase(ServiceHost& host) {
  if (!host.has_identity) {
    std::lock_guard lock(host.link_status->mutex);
    host.link_status->data.state = "not_activated";
  }
  if (!host.has_identity || !host.has_outbox) {
    host.schedule.retry_deadline.reset();
    return;
  }
}

// Waits for the earliest due time or a message; false when the loop is to end.
bool wait_for_event(ServiceHost& host) {
  auto deadline = std::min(host.schedule.next_sample, host.schedule.next_delivery);
  if (host.schedule.retry_deadline) deadline = std::min(deadline, *host.schedule.retry_deadline);
  auto received = host.receiver.receive_until(deadline);
  switch (received.kind) {
    case service_cells::Received::Kind::DeadlineReached:
      return true;
    case service_cells::Received::Kind::AllSendersGone:
      return false;
    case service_cells::Received::Kind::Message:
      break;
  }
  return !std::holds_alternative<service_cells::Stop>(*received.event);
}

}  // namespace

OwnUse measure_own_use(ServiceHost& host) {
  OwnUse use;
  use.at = host.clock.monotonic();
  if (auto reading = processes::sample_process(host.processes, host.process_id)) use.cpu_seconds = reading->cpu_seconds;
  return use;
}

void sample_step(ServiceHost& host) {
  auto& schedule = host.schedule;
  const OwnUse now = measure_own_use(host);
  const Duration interval =
      choose_sample_interval(schedule.sample_interval, schedule.own_use_reference, now, host.agent_cpu_percent_limit);
  schedule.own_use_reference = now;
  schedule.next_sample = add_saturating(now.at, interval);

  auto file = platform::AppendFile::open(host.logs / "observe.jsonl");
  if (!file) return;
  AppendLineWriter writer(*file);
  (void)observe::observe_tick(host.observer, writer);
}

void run_loop(ServiceHost& host) {
  for (;;) {
    const auto now = host.clock.monotonic();
    if (now >= host.schedule.next_sample) sample_step(host);
    if (const auto at = host.clock.monotonic(); at >= host.schedule.next_delivery) {
      host.schedule.next_delivery = add_saturating(at, host.schedule.delivery_interval);
      delivery_phase(host);
    } else if (host.schedule.retry_deadline && at >= *host.schedule.retry_deadline) {
      delivery_phase(host);
    }
    if (!wait_for_event(host)) return;
  }
}

}  // namespace kvx::main_cmd
