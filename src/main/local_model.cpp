/*
 * Sets up the neural model when the service starts: it opens the model store under
 * data_root/model, loads the active model through the engine loader and attaches it to the
 * observer. Each failure is appended to the error log with the "unavailable" prefix and ends the
 * set-up, leaving the observer without a model.
 */
#include "main/local_model.h"

#include "data_folder/log_files.h"
#include "inference/attached_model.h"
#include "inference/model_loading.h"
#include "model_store/model_keys.h"

namespace kvx::main_cmd {

void set_up_local_model(const std::filesystem::path& data_root, const std::filesystem::path& logs,
                        ModelSources& sources, observe::Observer& observer) {
  constexpr std::string_view kUnavailable = "neural model unavailable: ";
  auto store = model_store::open_model_store(data_root / "model", sources.key_provider, sources.machine_protector);
  if (!store) {
    data_folder::append_error_log(logs, std::string(kUnavailable) + store.error());
    return;
  }
  inference::EngineLoader engine(sources.engine_library);
  auto loaded = inference::load_active_model(*store, engine);
  if (!loaded) {
    data_folder::append_error_log(logs, std::string(kUnavailable) + loaded.error());
    return;
  }
  // A successful load with no active model leaves the observer unchanged and writes no log entry.
  if (*loaded) inference::attach_model(observer, std::move(**loaded));
}

}  // namespace kvx::main_cmd
