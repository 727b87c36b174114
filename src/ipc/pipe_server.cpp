/*
 * Assembles the pipe server's context from the data root: a consent store for the network_probe
 * scope with the service clock, the feedback file and its limit, freshly made shared cells, and
 * the model and vault folders under the root.
 */
#include "ipc/pipe_server.h"

namespace kvx::ipc {

PipeServer new_pipe_server(const std::filesystem::path& data_root, service_cells::ServiceEventSender events,
                           service_cells::TelemetryRevoked telemetry_revoked,
                           std::shared_ptr<observe::RecentFindings> recent_findings, StatusSources status) {
  consent_store::ConsentStore network_probe;
  network_probe.path = data_root / consent_store::consent_file_name(consent_store::ConsentScope::NetworkProbe);
  network_probe.scope = consent_store::ConsentScope::NetworkProbe;
  network_probe.clock = status.clock;
  // Without a floor key the store gets no floor; with one, the floor is built from the
  // NetworkProbe scope and that shared key.
  if (status.consent_floors) {
    network_probe.floor.emplace(consent_store::ConsentScope::NetworkProbe, status.consent_floors);
  }
  // The braces follow PipeServer's member order, so a member added or moved there must be matched
  // here.
  return PipeServer{std::move(events),
                    std::move(telemetry_revoked),
                    data_root / "feedback.jsonl",
                    kFeedbackLimit,
                    std::move(network_probe),
                    std::make_shared<service_cells::ConsentSnapshot>(),
                    std::make_shared<service_cells::LinkStatus>(),
                    std::make_shared<service_cells::ProtectionLevel>(),
                    std::move(recent_findings),
                    data_root / "model",
                    data_root / "vault",
                    std::move(status)};
}

}  // namespace kvx::ipc
