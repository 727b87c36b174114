#pragma once
// The `service` command and the service routine that owns the whole service run.
#include <filesystem>
#include <memory>

#include "common/result.h"
#include "main/local_model.h"
#include "main/service_settings.h"
#include "observe/observer.h"
#include "platform/clock.h"
#include "platform/disk_space.h"
#include "platform/file_tree.h"
#include "platform/local_socket.h"
#include "platform/package_database.h"
#include "platform/process_launcher.h"
#include "platform/processes.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/service_dispatcher.h"
#include "platform/service_manager.h"
#include "platform/system_info.h"
#include "platform/tcp_connector.h"

namespace kvx::main_cmd {

inline constexpr const char* kServiceName = "Kestovane";

// The operating-system layer the service runs on; owned by the command.
struct ServiceSystem {
  observe::ObserverSources sources;
  platform::ProcessTable& processes;
  platform::LocalSockets& sockets;
  std::filesystem::path socket_path;
  std::shared_ptr<platform::QwordKey> consent_floors;
  platform::DiskSpaceReader& disks;
  platform::TcpConnector& connector;  // the latency probe's and the connection check's
  platform::FileTree& files;          // the storage scan's
  ModelSources model;
  platform::Random& random;  // with the model's key provider and protector, loads the device key
  // The update's installer jobs and the package manager's records, and the waits between looks
  // at a running repair.
  platform::ProcessLauncher& launcher;
  platform::PackageDatabase& packages;
  platform::Sleeper& sleeper;
};

// Start-up, loop and stop. Fails only when the handler registration or a status report failed.
Status run_service(platform::ServiceControl& control, const ServiceSettings& settings, ServiceSystem& system);

// Hands the process to the service dispatcher; returns the exit code.
int run_service_command();

}  // namespace kvx::main_cmd
