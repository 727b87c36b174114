#pragma once
// What the pipe-server thread is given: its share of the service's cells and the paths it serves.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "observe/recent_findings.h"
#include "service_cells/service_events.h"
#include "service_cells/shared_cells.h"

namespace kvx::ipc {

inline constexpr std::uint64_t kFeedbackLimit = 1048576;

struct PipeServer {
  service_cells::ServiceEventSender events;
  service_cells::TelemetryRevoked telemetry_revoked;
  std::filesystem::path feedback_path;
  std::uint64_t feedback_limit = kFeedbackLimit;
  std::filesystem::path network_probe_path;
  std::shared_ptr<service_cells::ConsentSnapshot> consent_snapshot;
  std::shared_ptr<service_cells::LinkStatus> link_status;
  std::shared_ptr<service_cells::ProtectionLevel> protection_level;
  std::shared_ptr<observe::RecentFindings> recent_findings;
};

// Builds the context with fresh cells (no consent snapshot, an empty link status, protection
// level 0) and the paths in the data root. The loop keeps its own references to the cells.
PipeServer new_pipe_server(const std::filesystem::path& data_root, service_cells::ServiceEventSender events,
                           service_cells::TelemetryRevoked telemetry_revoked,
                           std::shared_ptr<observe::RecentFindings> recent_findings);

}  // namespace kvx::ipc
