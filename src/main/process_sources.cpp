#include "main/process_sources.h"

#include "platform/linux/process.h"
#include "platform/linux/processes.h"
#include "platform/linux/system.h"

namespace kvx::main_cmd {

ProcessSources::ProcessSources()
    : system_(platform::os::make_system_info()), processes_(platform::os::make_process_table()) {}

observe::ObserverSources ProcessSources::observer_sources() {
  observe::ObserverSources sources;
  sources.clock = &platform::os::real_clock();
  sources.system = system_.get();
  sources.process_id = platform::os::current_process_id();
  return sources;
}

ServiceSystem ProcessSources::service_system() {
  return ServiceSystem{platform::os::real_clock(), *system_, *processes_, platform::os::current_process_id()};
}

}  // namespace kvx::main_cmd
