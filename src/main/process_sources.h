#pragma once
// The real operating-system layer, built once per command and owned for the life of its observer.
#include <memory>

#include "observe/observer.h"
#include "platform/system_info.h"

namespace kvx::main_cmd {

class ProcessSources {
 public:
  ProcessSources();
  observe::ObserverSources observer_sources();

 private:
  std::unique_ptr<platform::SystemInfo> system_;
};

}  // namespace kvx::main_cmd
