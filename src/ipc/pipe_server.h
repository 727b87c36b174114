#pragma once
// What the pipe-server thread is given: its share of the service's cells and the paths it serves.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "consent_store/consent_store.h"
#include "json/writer.h"
#include "observe/recent_findings.h"
#include "platform/clock.h"
#include "platform/file_tree.h"
#include "platform/registry.h"
#include "platform/tcp_connector.h"
#include "service_cells/service_events.h"
#include "service_cells/shared_cells.h"
#include "storage/storage_scan.h"
#include "versions/server_url.h"

namespace kvx::ipc {

inline constexpr std::uint64_t kFeedbackLimit = 1048576;

// The computer's load now (the system snapshot), or its error.
using SnapshotFn = std::function<Result<json::Value>()>;

// What the status, check and scan operations read besides the cells. The pointers outlive the
// pipe server; the connector may be shared with the service thread (it keeps no state).
struct StatusSources {
  SnapshotFn snapshot;
  platform::TcpConnector* connector = nullptr;  // the connection check's attempts
  platform::FileTree* files = nullptr;          // the storage scan's walk
  const platform::Clock* clock = nullptr;       // the storage scan's now, the consent log's times
  std::shared_ptr<platform::QwordKey> consent_floors;
  std::optional<versions::ServerEndpoint> server_endpoint;  // absent when the server URL did not parse
  storage::ScanPlaces scan_places;
  const std::atomic<bool>* stopping = nullptr;  // the service's stop, which ends a running scan
};

struct PipeServer {
  service_cells::ServiceEventSender events;
  service_cells::TelemetryRevoked telemetry_revoked;
  std::filesystem::path feedback_path;
  std::uint64_t feedback_limit = kFeedbackLimit;
  // The network_probe record with its floor, read by consent_status.
  consent_store::ConsentStore network_probe;
  std::shared_ptr<service_cells::ConsentSnapshot> consent_snapshot;
  std::shared_ptr<service_cells::LinkStatus> link_status;
  std::shared_ptr<service_cells::ProtectionLevel> protection_level;
  std::shared_ptr<observe::RecentFindings> recent_findings;
  std::filesystem::path model_root;
  std::filesystem::path vault_dir;
  StatusSources status;
};

// Builds the context with fresh cells (no consent snapshot, an empty link status, protection
// level 0) and the paths in the data root. The loop keeps its own references to the cells.
PipeServer new_pipe_server(const std::filesystem::path& data_root, service_cells::ServiceEventSender events,
                           service_cells::TelemetryRevoked telemetry_revoked,
                           std::shared_ptr<observe::RecentFindings> recent_findings, StatusSources status);

}  // namespace kvx::ipc
