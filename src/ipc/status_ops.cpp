/*
 * Answers the status operations from the shared cells and the files under the data root. Each
 * builds its JSON object under the lock of the cell it reads, where it reads one;
 * consent_status_reply gives the bare object that consent_status_op wraps. storage_scan_op runs
 * the scan for the caller's files, and vault_status_op sums the vault index through vault_index.
 */
#include <mutex>

#include "build_settings/build_settings.h"
#include "consent_store/consent_store.h"
#include "ipc/vault_index.h"
#include "ipc/operations.h"
#include "model_store/model_store.h"
#include "platform/fs.h"

namespace kvx::ipc {
namespace {

constexpr std::string_view kNoModel = "none (rule-based detectors only)";

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Any level other than 1 or 2, including the 0 of a fresh cell, reads as observe.
std::string_view protection_level_text(std::uint8_t level) {
  switch (level) {
    case 1:
      return "safe_automatic";
    case 2:
      return "approved_remediation";
    default:
      return "observe";
  }
}

std::string model_version(const std::filesystem::path& model_root) {
  // If the models folder cannot be created, the reply names no model instead of failing the status
  // request.
  if (!platform::create_directories(model_store::models_folder(model_root))) return std::string(kNoModel);
  const auto state = model_store::load_model_state(model_root);
  return state.active ? state.active->version.text() : std::string(kNoModel);
}

bool network_probe_allowed(const consent_store::ConsentStore& store) {
  const auto record = consent_store::load_consent_record(store);
  // Only a granted record that needs no reconfirmation counts; no record at all counts as not
  // allowed.
  return record && record->granted && !record->needs_reconfirm;
}

}  // namespace

std::optional<json::Value> consent_status_reply(const PipeServer& server) {
  // The snapshot stays locked while the network_probe file is read, as the loop writes both.
  std::lock_guard lock(server.consent_snapshot->mutex);
  const auto& states = server.consent_snapshot->states;
  // Before the loop's first snapshot there are no states, and consent_status answers unavailable.
  if (!states) return std::nullopt;
  const auto& telemetry = states->telemetry;
  auto reply = json::Value::object();
  reply.set("collective_learning", states->collective_learning.state);
  reply.set("decided_at", optional_text(telemetry.decided_at));
  reply.set("enrolled", telemetry.enrolled);
  reply.set("network_probe", network_probe_allowed(server.network_probe));
  reply.set("policy_version", optional_text(telemetry.policy_version));
  // The revoked flag, set by a withdrawal before the loop has handled it, overrides the snapshot's
  // state.
  reply.set("state", server.telemetry_revoked->load() ? std::string("disabled") : telemetry.state);
  reply.set("updated_at", telemetry.updated_at);
  return reply;
}

OpResult consent_status_op(const PipeServer& server) {
  auto reply = consent_status_reply(server);
  if (!reply) return std::unexpected("unavailable");
  return std::move(*reply);
}

OpResult load_op(const PipeServer& server) {
  auto snapshot = server.status.snapshot();
  if (!snapshot) return std::unexpected("unavailable");
  return std::move(*snapshot);
}

OpResult service_status_op(const PipeServer& server) {
  std::uint8_t level = 0;
  {
    std::lock_guard lock(server.protection_level->mutex);
    level = server.protection_level->level;
  }
  auto reply = json::Value::object();
  reply.set("agent_version", build_settings::agent_version());
  reply.set("model_version", model_version(server.model_root));
  reply.set("protection_level", protection_level_text(level));
  return reply;
}

OpResult link_status_op(const PipeServer& server) {
  std::lock_guard lock(server.link_status->mutex);
  const auto& link = server.link_status->data;
  auto reply = json::Value::object();
  reply.set("delivered", link.delivered);
  reply.set("last_contact", optional_text(link.last_contact));
  reply.set("last_delivery", optional_text(link.last_delivery));
  // An empty state, as in the freshly made cell, reads as connecting.
  reply.set("state", link.state.empty() ? std::string("connecting") : link.state);
  return reply;
}

OpResult vault_status_op(const PipeServer& server) {
  const auto index = server.vault_dir / "index.jsonl";
  auto reply = json::Value::object();
  std::error_code unreadable;
  (void)std::filesystem::file_size(index, unreadable);
  if (unreadable) {
    reply.set("summary", "No saved versions yet: no folders are protected by Vault.");
    reply.set("used_bytes", 0);
    return reply;
  }
  if (!platform::create_directories(server.vault_dir / "blobs")) return std::unexpected("storage_unavailable");
  const auto text = platform::read_whole_file(index, kMaxVaultIndexBytes);
  // An index that cannot be read, including one larger than kMaxVaultIndexBytes, counts as 0 bytes
  // used.
  const std::uint64_t used = text ? vault_used_bytes(*text) : 0;
  reply.set("summary", vault_summary(used));
  reply.set("used_bytes", used);
  return reply;
}

OpResult storage_scan_op(const PipeServer& server, const Caller& caller) {
  // A caller whose user is unknown has no files of their own to scan.
  const storage::ScanPlaces none;
  // Example: an administrator scans every owner's files; a caller with user 1000 scans that user's
  // files; a non-administrator with no user scans the empty place list.
  const bool known = caller.administrator || caller.user;
  const auto owner = caller.administrator ? storage::kEveryOwner : caller.user;
  const auto& places = known ? server.status.scan_places : none;
  const auto report = storage::storage_scan(*server.status.files, places, owner, *server.status.clock,
                                            storage::ScanStop(server.status.stopping));
  // The service is stopping: the scan gave up, and what it saw so far is not the answer.
  if (!report) return std::unexpected("unavailable");
  return storage::storage_scan_json(*report);
}

}  // namespace kvx::ipc
