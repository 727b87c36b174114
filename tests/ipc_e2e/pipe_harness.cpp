// Runs the agent's pipe server and the consent part of the service loop, and nothing else, so the
// consent helper can be tried against the real socket. Meant to run in a private mount namespace
// with fresh /run and /var/lib. Prints one line per handled decision.
#include <cstdio>
#include <filesystem>

#include "consent_events/consent_events.h"
#include "ipc/pipe_server.h"
#include "pipe/pipe_transport.h"
#include "platform/linux/local_socket.h"
#include "platform/linux/registry.h"
#include "platform/linux/system.h"

using namespace kvx;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvx-pipe-harness <data root>\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const auto logs = root / "logs";
  std::filesystem::create_directories(logs);
  const auto& clock = platform::os::real_clock();

  auto channel = service_cells::new_service_events();
  auto revoked = service_cells::new_telemetry_revoked();
  auto server = ipc::new_pipe_server(root, channel.sender, revoked, observe::new_recent_findings(256, clock, 1));
  auto snapshot = server.consent_snapshot;
  if (auto started = pipe::open_pipe_server(platform::os::kServiceSocketPath, std::move(server), clock); !started) {
    std::fprintf(stderr, "ipc pipe unavailable: %s\n", started.error().c_str());
    return 1;
  }
  { auto dropped = std::move(channel.sender); }

  auto stores = consent_store::make_consent_stores(
      root, platform::os::open_qword_key(platform::os::kRegistryRoot, platform::os::kConsentKeyPath), clock);
  Result<outbox::Outbox> outbox = outbox::open_outbox(root);
  consent_events::DecisionContext context{stores, outbox, *snapshot, revoked, logs, clock, false, false};
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    auto received = channel.receiver.receive_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    if (received.kind != service_cells::Received::Kind::Message) continue;
    const auto* decision = std::get_if<service_cells::ConsentDecision>(&*received.event);
    if (decision == nullptr) return 0;
    consent_events::handle_consent_decision(*decision, context);
    std::printf("decision %s %s %s\n", std::string(consent_store::scope_text(decision->scope)).c_str(),
                decision->granted ? "granted" : "withdrawn", decision->policy_version.c_str());
    std::fflush(stdout);
  }
}
