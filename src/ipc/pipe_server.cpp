#include "ipc/pipe_server.h"

namespace kvx::ipc {

PipeServer new_pipe_server(const std::filesystem::path& data_root, service_cells::ServiceEventSender events,
                           service_cells::TelemetryRevoked telemetry_revoked,
                           std::shared_ptr<observe::RecentFindings> recent_findings) {
  return PipeServer{std::move(events),
                    std::move(telemetry_revoked),
                    data_root / "feedback.jsonl",
                    kFeedbackLimit,
                    data_root / "network_probe.json",
                    std::make_shared<service_cells::ConsentSnapshot>(),
                    std::make_shared<service_cells::LinkStatus>(),
                    std::make_shared<service_cells::ProtectionLevel>(),
                    std::move(recent_findings)};
}

}  // namespace kvx::ipc
