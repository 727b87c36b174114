#pragma once
// The service_events channel: any number of senders, one receiver (the service loop). A send never
// blocks; it fails only once the receiver is gone. The channel is bounded, as any local user may
// send withdrawals as fast as they like: it holds at most one Stop and, per consent scope, only
// the latest decision not yet taken (the stored record is the latest decision anyway). A Stop is
// taken before any waiting decision. The receiver learns when every sender is gone, after it has
// taken every message they left.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "service_cells/service_event.h"

namespace kvx::service_cells {

struct ServiceEventQueue;

class ServiceEventSender {
 public:
  ServiceEventSender(const ServiceEventSender& other);
  ServiceEventSender(ServiceEventSender&& other) noexcept = default;
  ServiceEventSender& operator=(ServiceEventSender other) noexcept;
  ~ServiceEventSender();

  // False when the receiver is gone; the event is then dropped.
  bool send(ServiceEvent event) const;

 private:
  friend struct ServiceEventChannel new_service_events();
  explicit ServiceEventSender(std::shared_ptr<ServiceEventQueue> queue);
  std::shared_ptr<ServiceEventQueue> queue_;
};

struct Received {
  enum class Kind { Message, DeadlineReached, AllSendersGone };
  Kind kind;
  std::optional<ServiceEvent> event;  // set only for Message
};

class ServiceEventReceiver {
 public:
  ServiceEventReceiver(ServiceEventReceiver&& other) noexcept = default;
  ServiceEventReceiver& operator=(ServiceEventReceiver&& other) noexcept;
  ServiceEventReceiver(const ServiceEventReceiver&) = delete;
  ServiceEventReceiver& operator=(const ServiceEventReceiver&) = delete;
  ~ServiceEventReceiver();

  // A waiting Stop, else the oldest waiting decision, else waits until the deadline (returns at once
  // when it has passed) or until the last sender is gone.
  Received receive_until(std::chrono::steady_clock::time_point deadline);
  // Every decision waiting now (at most one per scope), oldest first, without waiting.
  std::vector<ConsentDecision> take_decisions();

 private:
  friend struct ServiceEventChannel new_service_events();
  explicit ServiceEventReceiver(std::shared_ptr<ServiceEventQueue> queue);
  void close();
  std::shared_ptr<ServiceEventQueue> queue_;
};

struct ServiceEventChannel {
  ServiceEventSender sender;
  ServiceEventReceiver receiver;
};

ServiceEventChannel new_service_events();

}  // namespace kvx::service_cells
