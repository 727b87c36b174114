#include "main/service.h"

#include <cstdio>
#include <utility>

#include "build_settings/build_settings.h"
#include "data_folder/data_root.h"
#include "data_folder/log_files.h"
#include "enrollment/device_identity.h"
#include "flow/system_snapshot.h"
#include "integrity/file_signature.h"
#include "integrity/shipped_files.h"
#include "policy_sync/applied_policy.h"
#include "ipc/pipe_server.h"
#include "main/process_sources.h"
#include "main/service_control.h"
#include "main/service_host.h"
#include "main/status_text.h"
#include "pipe/pipe_transport.h"
#include "platform/linux/process.h"
#include "platform/linux/registry.h"
#include "platform/linux/service_dispatcher.h"
#include "storage/storage_scan.h"
#include "versions/server_url.h"

namespace kvx::main_cmd {
namespace {

// What the pipe's status operations read from the system.
ipc::StatusSources pipe_status_sources(ServiceSystem& system, std::optional<versions::ServerEndpoint> endpoint,
                                      const std::atomic<bool>& stopping) {
  return ipc::StatusSources{
      .snapshot =
          [&system] {
            flow::SnapshotSources sources{*system.sources.system, *system.sources.pdh, system.disks};
            return flow::system_snapshot(sources);
          },
      .connector = &system.connector,
      .files = &system.files,
      .clock = system.sources.clock,
      .consent_floors = system.consent_floors,
      .server_endpoint = std::move(endpoint),
      .scan_places = storage::system_scan_places(),
      .stopping = &stopping,
  };
}

}  // namespace

Status run_service(platform::ServiceControl& control, const ServiceSettings& settings, ServiceSystem& system) {
  // The channel, the control handler, and RUNNING at once.
  auto channel = service_cells::new_service_events();
  auto telemetry_revoked = service_cells::new_telemetry_revoked();
  auto stopping = service_cells::new_stop_requested();
  // The handler's sender and flag live with the handler until the process ends.
  if (auto registered = control.register_handler(kServiceName,
                                                 [sender = channel.sender, stopping](std::uint32_t code) {
                                                   return service_control_handler(code, sender, *stopping);
                                                 });
      !registered) {
    return fail("register handler", registered.error());
  }
  if (auto running = control.report_status(platform::ServiceState::running); !running) {
    return fail("report running", running.error());
  }

  // The data folder.
  const auto root = data_folder::service_data_root(settings.program_data);
  const auto logs = data_folder::logs_folder(root);
  data_folder::prepare_data_root(root, logs);

  // The observer for the sampling interval.
  auto observer = observe::new_observer(settings.sample_interval, system.sources);

  // The latency probe's target; without a parsable server URL latency stays off for the run.
  const auto server_endpoint = versions::parse_server_url(settings.server_url);
  if (server_endpoint) {
    observer.probe_target = latency_probe::ProbeTarget{
        consent_store::make_consent_store(root, consent_store::ConsentScope::NetworkProbe, system.consent_floors,
                                          *system.sources.clock),
        *server_endpoint, &system.connector, stopping.get()};
  }

  // The shipped files' signatures; after a failure the run has no local model (safe mode), which
  // the status text says beside RUNNING. A failed report changes nothing else.
  const auto shipped_files =
      integrity::shipped_files_step(platform::os::running_program_path(), logs, *system.sources.clock);
  const bool safe_mode = !shipped_files;
  if (safe_mode) {
    (void)control.report_status_text(safe_mode_status_text(shipped_files.error()));
  } else {
    set_up_local_model(root, logs, system.model, observer);
  }

  // The cells shared with the pipe server, the socket and the pipe-server thread.
  auto server = ipc::new_pipe_server(root, channel.sender, telemetry_revoked, observer.recent_findings,
                                     pipe_status_sources(system, server_endpoint, *stopping));
  auto consent_snapshot = server.consent_snapshot;
  auto link_status = server.link_status;
  auto protection_level = server.protection_level;
  if (auto pipe = pipe::open_pipe_server(system.sockets, system.socket_path, std::move(server), *system.sources.clock);
      !pipe) {
    data_folder::append_error_log(logs, "ipc pipe unavailable: " + pipe.error());
  }

  // The device identity; without both its files the service runs unenrolled for the whole run.
  device_key::KeyServices keys{system.model.key_provider, system.model.machine_protector, system.random};
  auto loaded = enrollment::load_device_identity(keys, root / "device");
  if (!loaded) data_folder::append_error_log(logs, "device identity unavailable: " + loaded.error());
  auto identity = loaded ? std::move(*loaded) : std::nullopt;

  // The stored policy put in force once; without a root key or a known organization the run has no
  // policy state and no policy sync.
  auto policy = policy_sync::start_policy(root, root / "device", build_settings::policy_root_key_hex(), logs,
                                          {*protection_level, observer});

  // One consent store per scope, each with its registry revision floor.
  auto consent_stores =
      consent_store::make_consent_stores(root, system.consent_floors, *system.sources.clock);

  // What was offered for upload today before this start.
  const auto budget = upload_budget::read_upload_budget(root);

  // The first reference for the self-limit.
  const OwnUse first_reference = measure_own_use(*system.sources.clock, system.processes, system.sources.process_id);

  // The outbox; without it no delivery phase runs and no consent decision is stored.
  auto outbox = outbox::open_outbox(root);
  if (!outbox) data_folder::append_error_log(logs, "outbox unavailable: " + outbox.error());

  ServiceHost host{
      .clock = *system.sources.clock,
      .processes = system.processes,
      .disks = system.disks,
      .process_id = system.sources.process_id,
      .root = root,
      .logs = logs,
      .receiver = std::move(channel.receiver),
      .telemetry_revoked = std::move(telemetry_revoked),
      .consent_snapshot = std::move(consent_snapshot),
      .link_status = std::move(link_status),
      .protection_level = std::move(protection_level),
      .observer = std::move(observer),
      .schedule = {},
      .batch_window = {},
      .consent_stores = std::move(consent_stores),
      .identity = std::move(identity),
      .server_link = std::nullopt,
      .safe_mode = safe_mode,
      .outbox = std::move(outbox),
      .upload_budget = budget,
      .policy_state = std::move(policy.state),
      .applied_policy = std::move(policy.applied),
      .installer = {.files = update_staging::disk_package_files(),
                    .signer_organization = integrity::package_signer_organization,
                    .expected_organization = std::string(build_settings::signer_organization()),
                    .launcher = system.launcher,
                    .packages = system.packages,
                    .clock = *system.sources.clock,
                    .sleeper = system.sleeper,
                    .stopping = stopping.get()},
      .model_pack = {root, logs, system.model.key_provider, system.model.machine_protector,
                     system.model.engine_library, system.random, *system.sources.clock},
  };
  // Signed requests go to the server URL as given, with the identity's key and certificate.
  if (host.identity) {
    host.server_link.emplace(server_link::ServerLink{settings.server_url, host.identity->signer,
                                                     host.identity->certificate, host.clock, stopping.get()});
  }

  host.schedule.own_use_reference = first_reference;

  // The due times, then the loop.
  const auto start = host.clock.monotonic();
  host.schedule.sample_interval = settings.sample_interval;
  host.schedule.delivery_interval = settings.upload_interval;
  host.schedule.next_sample = start;
  host.schedule.next_delivery = add_saturating(start, settings.upload_interval);
  host.schedule.retry_deadline = start;
  host.schedule.next_update_check = start;
  // What an installation left behind while no agent looked (a power cut, its own restart of the
  // service) is repaired or reported first: by the release check of the loop's first pass, due at
  // once (a build without a release key, which installs nothing, settles at the first delivery
  // turn), or here where there is no such pass.
  if (!host.has_identity() || !host.outbox) settle_step(host);
  run_loop(host);

  if (auto stopped = control.report_status(platform::ServiceState::stopped); !stopped) {
    return fail("report stopped", stopped.error());
  }
  return {};
}

int run_service_command() {
  const auto settings = read_service_settings(process_environment());
  ProcessSources sources;
  auto system = sources.service_system();
  auto dispatched = platform::os::start_service_dispatcher(kServiceName, [&](platform::ServiceControl& control) {
    (void)run_service(control, settings, system);
  });
  if (!dispatched) {
    std::fprintf(stderr, "service dispatcher failed: %s\n", dispatched.error().c_str());
    return 1;
  }
  // Threads that never stop (the pipe server) must not race static destructors.
  platform::os::end_process(0);
}

}  // namespace kvx::main_cmd
