/*
 * Owns one instance of each platform class the agent uses to read the machine, each behind a
 * unique_ptr. It hands out these objects in two forms: as the observer's sources and as the
 * ServiceSystem for a service run.
 */
#pragma once
// The real operating-system layer, built once per command and owned for the life of its observer.
#include <memory>

#include "main/service.h"
#include "observe/observer.h"
#include "platform/event_log.h"
#include "platform/file_tree.h"
#include "platform/key_provider.h"
#include "platform/machine_protector.h"
#include "platform/pdh.h"
#include "platform/processes.h"
#include "platform/system_info.h"
#include "platform/tcp_connector.h"

namespace kvx::main_cmd {

class ProcessSources {
 public:
  ProcessSources();
  observe::ObserverSources observer_sources();
  // ServiceSystem holds references, so this object must outlive the ServiceSystem it returns;
  // run_service_command keeps it in scope until it ends the process.
  ServiceSystem service_system();

 private:
  std::unique_ptr<platform::SystemInfo> system_;
  std::unique_ptr<platform::ProcessTable> processes_;
  std::unique_ptr<platform::Pdh> pdh_;
  std::unique_ptr<platform::EventLog> events_;
  std::unique_ptr<platform::DiskSpaceReader> disks_;
  std::unique_ptr<platform::TcpConnector> connector_;
  std::unique_ptr<platform::FileTree> files_;
  std::unique_ptr<platform::KeyProvider> key_provider_;
  std::unique_ptr<platform::MachineProtector> machine_protector_;
};

}  // namespace kvx::main_cmd
