/*
 * Runs one model-pack sync for the service and records its outcome as one update.log line. The
 * step needs the built-in root key and agent version to parse, and it opens the model store under
 * the data root's model folder. Only an Installed outcome can lead to a reload, which loads the
 * store's active model through the engine library and attaches it to the observer. A failed reload
 * is written to the error log rather than update.log.
 */
#include "model_pack/pack_step.h"

#include "build_settings/build_settings.h"
#include "data_folder/log_files.h"
#include "inference/attached_model.h"
#include "inference/model_loading.h"
#include "model_pack/pack_sync.h"
#include "model_store/model_keys.h"
#include "signed_envelope/signed_envelope.h"
#include "update_staging/update_log.h"

namespace kvx::model_pack {
namespace {

// Every update.log line of the step goes through here, with its time taken from the sources'
// clock.
void append_update_line(const PackStepSources& sources, std::string_view text) {
  update_staging::append_update_log(sources.logs, sources.clock, text);
}

// The new model replaces the attached one; a reload that fails or finds nothing keeps the old one.
void reload(const model_store::ModelStore& store, PackStepSources& sources, observe::Observer& observer) {
  inference::EngineLoader engine(sources.engine_library);
  // The engine loader is built only here, so a run that never reloads never opens the engine
  // library.
  auto loaded = inference::load_active_model(store, engine);
  if (!loaded) {
    (void)data_folder::append_error_log(sources.logs, "neural model unavailable: " + loaded.error());
    return;
  }
  // An empty value means the store has no active model, which leaves the attached model in place.
  if (*loaded) inference::attach_model(observer, std::move(**loaded));
}

}  // namespace

void model_pack_step(server_link::ServerLink& link, PackStepSources& sources, observe::Observer& observer,
                     bool model_off) {
  const auto root_key = signed_envelope::root_key_from_hex(build_settings::release_root_key_hex());
  const auto agent_version = versions::parse_version(build_settings::agent_version());
  // A build whose root key or agent version does not parse skips the step without any log line.
  if (!root_key || !agent_version) return;
  auto store = model_store::open_model_store(sources.data_root / "model", sources.key_provider,
                                             sources.machine_protector);
  if (!store) {
    append_update_line(sources, "model store: " + store.error());
    return;
  }
  // No working key is treated as revoked in this step.
  const std::set<std::string, std::less<>> revoked;
  auto outcome = sync_model_pack(link, *store, *root_key, revoked, *agent_version, sources.clock.unix_nanoseconds(),
                                 sources.random);
  if (!outcome) {
    append_update_line(sources, "pack sync failed: " + outcome.error());
    return;
  }
  // NoPack and UpToDate write no line.
  if (const auto* refused = std::get_if<Refused>(&*outcome)) {
    append_update_line(sources, "pack refused: " + refused->text);
  } else if (const auto* installed = std::get_if<Installed>(&*outcome)) {
    append_update_line(sources, "pack " + installed->version.text() + " installed");
    // Unverified code is never loaded into the service: the engine stays closed for the run.
    if (!model_off) reload(*store, sources, observer);
  }
}

}  // namespace kvx::model_pack
