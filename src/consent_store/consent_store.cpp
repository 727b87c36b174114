#include "consent_store/consent_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "data_folder/log_files.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/fs.h"

namespace kvx::consent_store {
namespace {

// A record is a few hundred bytes; anything far larger is not one of ours.
constexpr std::size_t kMaxConsentFileBytes = 64 * 1024;

std::optional<bool> boolean_of(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> string_of(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Non-negative integers only: 4.0, 1e3, -1 and numbers beyond 64 bits are not.
std::optional<std::uint64_t> unsigned_of(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::filesystem::path rollback_log_path(const std::filesystem::path& record_path) {
  auto path = record_path;
  path.replace_extension("rollback.log");
  return path;
}

// What every store value of one record file shares, however it was made: the service loop, the
// latency probe and the pipe server each hold their own value for network_probe.json.
struct ConsentFile {
  std::recursive_mutex mutex;
  // The last record whose save raised the floor but could not write the file (a full disk). The
  // file is then below the floor through no rollback: loads, through any store, give this record
  // instead of converting the file, which would raise the floor on every load and withdraw it.
  std::optional<ConsentRecord> unsaved;  // guarded by mutex
};

// Entries are never removed: a handful of record files per process, and an entry handed out must
// outlive every store value that names its file.
ConsentFile& consent_file(const ConsentStore& store) {
  static std::mutex guard;
  static std::map<std::string, ConsentFile> files;
  const std::lock_guard held(guard);
  return files[store.path.lexically_normal().string()];
}

// The unsaved record, while the floor is still the one its save raised it to. Call with the
// file's mutex held.
const ConsentRecord* waiting_in(const ConsentFile& file, const ConsentStore& store) {
  if (!store.floor || !file.unsaved || file.unsaved->revision != store.floor->read_consent_floor()) return nullptr;
  return &*file.unsaved;
}

}  // namespace

std::unique_lock<std::recursive_mutex> lock_consent_file(const ConsentStore& store) {
  return std::unique_lock(consent_file(store).mutex);
}

std::uint64_t ConsentFloor::read_consent_floor() const { return key_->read_qword(scope_text(scope_)); }

Status ConsentFloor::raise_consent_floor(std::uint64_t value) const {
  return key_->raise_qword(scope_text(scope_), value);
}

std::string_view consent_file_name(ConsentScope scope) {
  switch (scope) {
    case ConsentScope::Telemetry:
      return "consent.json";
    case ConsentScope::CollectiveLearning:
      return "collective.json";
    case ConsentScope::NetworkProbe:
      return "network_probe.json";
  }
  return "consent.json";
}

ConsentStore make_consent_store(const std::filesystem::path& data_root, ConsentScope scope,
                                std::shared_ptr<platform::QwordKey> consent_key, const platform::Clock& clock) {
  ConsentStore store;
  store.path = data_root / consent_file_name(scope);
  store.scope = scope;
  store.floor.emplace(scope, std::move(consent_key));
  store.clock = &clock;
  return store;
}

ConsentStore& ConsentStores::of(ConsentScope scope) {
  switch (scope) {
    case ConsentScope::Telemetry:
      return telemetry;
    case ConsentScope::CollectiveLearning:
      return collective_learning;
    case ConsentScope::NetworkProbe:
      return network_probe;
  }
  return telemetry;
}

ConsentStores make_consent_stores(const std::filesystem::path& data_root,
                                  std::shared_ptr<platform::QwordKey> consent_key, const platform::Clock& clock) {
  return ConsentStores{make_consent_store(data_root, ConsentScope::Telemetry, consent_key, clock),
                       make_consent_store(data_root, ConsentScope::CollectiveLearning, consent_key, clock),
                       make_consent_store(data_root, ConsentScope::NetworkProbe, consent_key, clock)};
}

std::optional<ConsentRecord> parse_consent_record(std::string_view bytes) {
  const auto value = json::parse_text(bytes);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto granted = boolean_of(value, "granted");
  const auto acknowledged = boolean_of(value, "acknowledged");
  const auto needs_reconfirm = boolean_of(value, "needs_reconfirm");
  auto policy_version = string_of(value, "policy_version");
  auto decided_at = string_of(value, "decided_at");
  const auto revision = unsigned_of(value, "revision");
  const auto server_revision = unsigned_of(value, "server_revision");
  if (!granted || !acknowledged || !needs_reconfirm || !policy_version || !decided_at || !revision ||
      !server_revision || *revision == 0) {
    return std::nullopt;
  }
  return ConsentRecord{*granted,   std::move(*policy_version), std::move(*decided_at), *revision, *acknowledged,
                       *server_revision, *needs_reconfirm};
}

std::string serialize_consent_record(const ConsentRecord& record) {
  auto object = json::Value::object();
  object.set("acknowledged", record.acknowledged);
  object.set("decided_at", record.decided_at);
  object.set("granted", record.granted);
  object.set("needs_reconfirm", record.needs_reconfirm);
  object.set("policy_version", record.policy_version);
  object.set("revision", record.revision);
  object.set("server_revision", record.server_revision);
  return object.dump();
}

std::optional<ConsentRecord> load_consent_record(const ConsentStore& store) {
  // Without the lock, a load between another thread's floor raise and its file replacement would
  // take the older file for a rollback and withdraw the new decision.
  auto& file = consent_file(store);
  const std::unique_lock held(file.mutex);
  if (const auto* waiting = waiting_in(file, store)) {
    auto shown = *waiting;
    // A grant that is not stored is not in effect.
    if (shown.granted) {
      shown.granted = false;
      shown.acknowledged = false;
    }
    return shown;
  }
  auto record = stored_consent_record(store);
  if (!store.floor) return record;
  const std::uint64_t floor = store.floor->read_consent_floor();
  if (!record || record->revision >= floor) return record;

  // An older file was put back: it counts as a withdrawal the user must confirm again.
  const std::uint64_t file_revision = record->revision;
  ConsentRecord replacement = *record;
  replacement.granted = false;
  replacement.acknowledged = false;
  replacement.needs_reconfirm = true;
  replacement.revision = floor + 1;
  replacement.server_revision = std::max(record->server_revision, floor);
  const bool stored = save_consent_record(store, replacement).has_value();

  std::string line(scope_text(store.scope));
  line += " consent rollback detected: file revision " + std::to_string(file_revision) + " below floor " +
          std::to_string(floor) + ", treated as withdrawn (" + (stored ? "stored" : "not stored") + ")";
  if (store.clock != nullptr) line = data_folder::timed_text(*store.clock, line);
  const auto log = rollback_log_path(store.path);
  (void)data_folder::append_log_line(log.parent_path(), log.filename().string(), line);
  return replacement;
}

Status save_consent_record(const ConsentStore& store, const ConsentRecord& record) {
  auto& file = consent_file(store);
  const std::unique_lock held(file.mutex);
  if (store.floor) {
    if (auto raised = store.floor->raise_consent_floor(record.revision); !raised) return raised;
  }
  auto written = data_folder::write_atomic(store.path, serialize_consent_record(record), platform::Flush::no);
  if (store.floor) {
    if (written) {
      file.unsaved.reset();
    } else {
      file.unsaved = record;
    }
  }
  return written;
}

std::optional<ConsentRecord> stored_consent_record(const ConsentStore& store) {
  const auto bytes = platform::read_whole_file(store.path, kMaxConsentFileBytes);
  return bytes ? parse_consent_record(*bytes) : std::nullopt;
}

std::optional<ConsentRecord> waiting_consent_record(const ConsentStore& store) {
  auto& file = consent_file(store);
  const std::unique_lock held(file.mutex);
  const auto* waiting = waiting_in(file, store);
  return waiting ? std::optional(*waiting) : std::nullopt;
}

Result<std::optional<ConsentRecord>> store_waiting_consent_record(const ConsentStore& store) {
  auto& file = consent_file(store);
  const std::unique_lock held(file.mutex);
  const auto* waiting = waiting_in(file, store);
  if (!waiting) return std::nullopt;
  // Copied first: a save that succeeds ends the wait.
  const ConsentRecord record = *waiting;
  // The floor is already at its revision: the save only writes the file.
  if (auto saved = save_consent_record(store, record); !saved) return fail(saved.error());
  return record;
}

}  // namespace kvx::consent_store
