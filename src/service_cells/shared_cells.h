#pragma once
// The cells the service loop shares with the pipe-server thread (and, for the stop flag, with the
// control handler). Each is created once by the service routine and held by reference counting;
// every cell but the two flags has its own mutex, and each side takes one cell's lock at a time
// (the pipe server may take one inside the recent-findings lock).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "consent/consent_state.h"

namespace kvx::service_cells {

// Set by the pipe server before it queues a telemetry withdrawal, cleared by the loop once a
// telemetry decision is stored; while set no batch is written or sent.
using TelemetryRevoked = std::shared_ptr<std::atomic<bool>>;
inline TelemetryRevoked new_telemetry_revoked() { return std::make_shared<std::atomic<bool>>(false); }

// Set by the control handler on Stop, read by every exchange with the backend, which then ends
// at once: the loop sees the Stop only between steps, and a stalled server could hold a step for
// the whole request time-out.
using StopRequested = std::shared_ptr<std::atomic<bool>>;
inline StopRequested new_stop_requested() { return std::make_shared<std::atomic<bool>>(false); }

struct ConsentStates {
  consent::ConsentState telemetry;
  consent::ConsentState collective_learning;
};

// Written by the loop, read by consent_status; absent until the loop's first refresh.
struct ConsentSnapshot {
  std::mutex mutex;
  std::optional<ConsentStates> states;
};

struct LinkStatusData {
  std::optional<std::string> last_contact;   // time text of the last completed delivery cycle
  std::optional<std::string> last_delivery;  // time text of the last one that carried a batch
  std::string state;                         // empty until the first delivery phase sets it
  std::uint32_t delivered = 0;
};

struct LinkStatus {
  std::mutex mutex;
  LinkStatusData data;
};

// The applied policy's maximum action level.
struct ProtectionLevel {
  std::mutex mutex;
  std::uint8_t level = 0;
};

}  // namespace kvx::service_cells
