/*
 * ProcessSources creates each platform object once and owns it. observer_sources and
 * service_system hand out raw pointers and references into those objects, so the ProcessSources
 * must outlive whatever is built from them. observer_sources fills in only the clock, the system
 * info, pdh, the process table, the event log and the process id. service_system reuses that and
 * adds the disk reader, connector, file tree, model sources and process-wide singletons.
 */
#include "main/process_sources.h"

#include "build_settings/build_settings.h"
#include "platform/linux/dynamic_library.h"
#include "platform/linux/file_tree.h"
#include "platform/linux/journal/journal_event_log.h"
#include "platform/linux/machine_protect/machine_protector.h"
#include "platform/linux/package_database.h"
#include "platform/linux/pdh.h"
#include "platform/linux/process.h"
#include "platform/linux/process_launcher.h"
#include "platform/linux/local_socket.h"
#include "platform/linux/processes.h"
#include "platform/linux/random.h"
#include "platform/linux/registry.h"
#include "platform/linux/system.h"
#include "platform/linux/tcp_connector.h"
#include "platform/linux/tpm/tpm_key_provider.h"

namespace kvx::main_cmd {

// The key provider and machine protector use the same TPM connection and state root as
// run_identity_command; the connector is bound to the real clock.
ProcessSources::ProcessSources()
    : system_(platform::os::make_system_info()),
      processes_(platform::os::make_process_table()),
      pdh_(platform::os::make_pdh()),
      events_(platform::os::make_event_log()),
      disks_(platform::os::make_disk_space_reader()),
      connector_(platform::os::make_tcp_connector(platform::os::real_clock())),
      files_(platform::os::make_file_tree()),
      key_provider_(platform::os::make_tpm_key_provider(platform::os::kTpmConnection, platform::os::kPlatformStateRoot)),
      machine_protector_(
          platform::os::make_machine_protector(platform::os::kPlatformStateRoot, platform::os::system_random())) {}

observe::ObserverSources ProcessSources::observer_sources() {
  // Fields not set here keep their ObserverSources defaults.
  observe::ObserverSources sources;
  sources.clock = &platform::os::real_clock();
  sources.system = system_.get();
  sources.pdh = pdh_.get();
  sources.processes = processes_.get();
  sources.events = events_.get();
  sources.process_id = platform::os::current_process_id();
  return sources;
}

ServiceSystem ProcessSources::service_system() {
  // Each call builds a new ServiceSystem and opens the consent key again. The model sources pair
  // the owned key provider and protector with the system loader and the onnxruntime library named
  // by the build settings.
  return ServiceSystem{observer_sources(), *processes_, platform::os::system_local_sockets(),
                       platform::os::kServiceSocketPath,
                       platform::os::open_qword_key(platform::os::kRegistryRoot, platform::os::kConsentKeyPath),
                       *disks_,
                       *connector_,
                       *files_,
                       ModelSources{*key_provider_, *machine_protector_,
                                    {platform::os::system_library_loader(),
                                     std::string(build_settings::onnxruntime_library())}},
                       platform::os::system_random(),
                       platform::os::process_launcher(),
                       platform::os::package_database(),
                       platform::os::real_sleeper()};
}

}  // namespace kvx::main_cmd
