#pragma once
// The service's model-pack step: the sync, its update.log line, and a newly installed model
// loaded and attached at once.
#include <filesystem>

#include "inference/onnx_runtime.h"
#include "observe/observer.h"
#include "platform/clock.h"
#include "platform/key_provider.h"
#include "platform/machine_protector.h"
#include "platform/random.h"
#include "server_link/signed_request.h"

namespace kvx::model_pack {

// What the step borrows from the service; all of it outlives the call.
struct PackStepSources {
  std::filesystem::path data_root;
  std::filesystem::path logs;
  platform::KeyProvider& key_provider;
  platform::MachineProtector& machine_protector;
  inference::EngineLibrary engine_library;
  platform::Random& random;
  const platform::Clock& clock;  // now, and the time of the log lines
};

// Ends silently without a release/model root key. `model_off` is set for a run whose shipped
// files failed their check: a new model is then installed, but neither loaded (the engine library
// is never opened) nor attached.
void model_pack_step(server_link::ServerLink& link, PackStepSources& sources, observe::Observer& observer,
                     bool model_off);

}  // namespace kvx::model_pack
