/*
 * A shared queue behind one mutex links every sender copy to the single receiver. Senders count
 * themselves in and out. Each send folds its event into a stop flag or a per-scope slot and wakes
 * the receiver. The receiver takes the flag first, then the slots, and otherwise reports a
 * deadline or that the last sender has gone. Closing the receiver empties the queue and makes
 * every later send fail.
 */
#include "service_cells/service_events.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace kvx::service_cells {

// Shared through shared_ptr by every sender copy and the receiver; every field is read and written
// only while holding mutex.
struct ServiceEventQueue {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::deque<ConsentDecision> decisions;  // at most one per scope
  std::size_t senders = 0;
  bool receiver_open = true;
};

ServiceEventSender::ServiceEventSender(std::shared_ptr<ServiceEventQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

// A copy of a moved-from sender stays empty and adds nothing to the count.
ServiceEventSender::ServiceEventSender(const ServiceEventSender& other) : queue_(other.queue_) {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

// Taking the argument by value and swapping leaves the old queue in the argument, whose destructor
// then does the count-down.
ServiceEventSender& ServiceEventSender::operator=(ServiceEventSender other) noexcept {
  std::swap(queue_, other.queue_);
  return *this;
}

ServiceEventSender::~ServiceEventSender() {
  if (!queue_) return;
  bool last = false;
  {
    std::lock_guard lock(queue_->mutex);
    last = --queue_->senders == 0;
  }
  // Only the last departure wakes the receiver, which then finds senders at zero and returns
  // AllSendersGone once nothing is left waiting.
  if (last) queue_->wake.notify_all();
}

bool ServiceEventSender::send(ServiceEvent event) const {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_open) return false;
    if (std::holds_alternative<Stop>(event)) {
      queue_->stop = true;
    } else {
      auto& decision = std::get<ConsentDecision>(event);
      auto& waiting = queue_->decisions;
      // A newer decision for a scope already waiting overwrites it in place and keeps its place in
      // line: Telemetry granted, then Telemetry withdrawn before any take, leaves one Telemetry
      // entry, withdrawn.
      const auto same_scope =
          std::find_if(waiting.begin(), waiting.end(), [&](const auto& d) { return d.scope == decision.scope; });
      if (same_scope != waiting.end()) {
        *same_scope = std::move(decision);
      } else {
        waiting.push_back(std::move(decision));
      }
    }
  }
  // There is one receiver, so waking one waiter is enough.
  queue_->wake.notify_one();
  return true;
}

ServiceEventReceiver::ServiceEventReceiver(std::shared_ptr<ServiceEventQueue> queue) : queue_(std::move(queue)) {}

ServiceEventReceiver& ServiceEventReceiver::operator=(ServiceEventReceiver&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ServiceEventReceiver::~ServiceEventReceiver() { close(); }

void ServiceEventReceiver::close() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_open = false;
  queue_->stop = false;
  queue_->decisions.clear();
}

Received ServiceEventReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(queue_->mutex);
  for (;;) {
    if (queue_->stop) {
      queue_->stop = false;
      return {Received::Kind::Message, ServiceEvent(Stop{})};
    }
    if (!queue_->decisions.empty()) {
      Received received{Received::Kind::Message, ServiceEvent(std::move(queue_->decisions.front()))};
      queue_->decisions.pop_front();
      return received;
    }
    if (queue_->senders == 0) return {Received::Kind::AllSendersGone, std::nullopt};
    // A timeout can coincide with a send or with the last sender leaving, so the state is checked
    // again; any wake that finds nothing new loops back to wait.
    if (queue_->wake.wait_until(lock, deadline) == std::cv_status::timeout && !queue_->stop &&
        queue_->decisions.empty() && queue_->senders != 0) {
      return {Received::Kind::DeadlineReached, std::nullopt};
    }
  }
}

std::vector<ConsentDecision> ServiceEventReceiver::take_decisions() {
  std::lock_guard lock(queue_->mutex);
  std::vector<ConsentDecision> taken(std::make_move_iterator(queue_->decisions.begin()),
                                     std::make_move_iterator(queue_->decisions.end()));
  queue_->decisions.clear();
  return taken;
}

ServiceEventChannel new_service_events() {
  auto queue = std::make_shared<ServiceEventQueue>();
  return ServiceEventChannel{ServiceEventSender(queue), ServiceEventReceiver(queue)};
}

}  // namespace kvx::service_cells
