#pragma once
// The local model's set-up at service start: the model store in the data folder, the active model
// loaded and attached to the observer.
#include <filesystem>

#include "inference/onnx_runtime.h"
#include "observe/observer.h"
#include "platform/key_provider.h"
#include "platform/machine_protector.h"

namespace kvx::main_cmd {

struct ModelSources {
  platform::KeyProvider& key_provider;
  platform::MachineProtector& machine_protector;
  inference::EngineLibrary engine_library;
};

// Failures go to errors.log as "neural model unavailable: ..." and leave the observer without a
// model; no installed model is silent.
void set_up_local_model(const std::filesystem::path& data_root, const std::filesystem::path& logs,
                        ModelSources& sources, observe::Observer& observer);

}  // namespace kvx::main_cmd
