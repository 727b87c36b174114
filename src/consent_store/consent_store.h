#pragma once
// One stored consent decision per scope, guarded against being rolled back to an older file by a
// revision floor kept in the registry.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "consent_store/consent_scope.h"
#include "platform/clock.h"
#include "platform/registry.h"

namespace kvx::consent_store {

struct ConsentRecord {
  bool granted = false;
  std::string policy_version;
  std::string decided_at;
  std::uint64_t revision = 1;  // at least 1
  bool acknowledged = false;
  std::uint64_t server_revision = 0;
  bool needs_reconfirm = false;

  bool operator==(const ConsentRecord&) const = default;
};

// The scope's revision floor: the highest revision ever saved, only ever raised.
class ConsentFloor {
 public:
  ConsentFloor(ConsentScope scope, std::shared_ptr<platform::QwordKey> key) : scope_(scope), key_(std::move(key)) {}
  std::uint64_t read_consent_floor() const;
  Status raise_consent_floor(std::uint64_t value) const;

 private:
  ConsentScope scope_;
  std::shared_ptr<platform::QwordKey> key_;
};

struct ConsentStore {
  std::filesystem::path path;
  ConsentScope scope = ConsentScope::Telemetry;
  std::optional<ConsentFloor> floor;  // a store without one skips the floor check and raise
  bool synced_this_run = false;
  const platform::Clock* clock = nullptr;  // times the rollback log lines
};

// "consent.json", "collective.json" or "network_probe.json".
std::string_view consent_file_name(ConsentScope scope);

// The scope's store in the data root with its registry floor.
ConsentStore make_consent_store(const std::filesystem::path& data_root, ConsentScope scope,
                                std::shared_ptr<platform::QwordKey> consent_key, const platform::Clock& clock);

struct ConsentStores {
  ConsentStore telemetry;
  ConsentStore collective_learning;
  ConsentStore network_probe;

  ConsentStore& of(ConsentScope scope);
};

// The three stores the service keeps for its whole run.
ConsentStores make_consent_stores(const std::filesystem::path& data_root,
                                  std::shared_ptr<platform::QwordKey> consent_key, const platform::Clock& clock);

// The strict reading rules; anything else is no record.
std::optional<ConsentRecord> parse_consent_record(std::string_view bytes);
// Compact, keys sorted, no newline: the same record always gives the same bytes.
std::string serialize_consent_record(const ConsentRecord& record);

// Serializes load-convert-save of one record file across threads (the service thread and the pipe
// thread both load, and so may both convert, network_probe.json). One lock per file path, shared by
// every store value of that file, held again by the same thread inside load and save, so a caller
// can span a load and a save with it.
std::unique_lock<std::recursive_mutex> lock_consent_file(const ConsentStore& store);

// Never fails: a missing or invalid file is no record. A record below the floor is turned into a
// withdrawal that must be reconfirmed, saved and logged. While a record of this file waits to be
// stored (below), through any store of it, that record is the result instead, a grant shown as
// withdrawn, and nothing is written.
std::optional<ConsentRecord> load_consent_record(const ConsentStore& store);
// Raises the floor first, then replaces the file. A write that fails after the floor was raised
// (a full disk) leaves the record waiting to be stored, in place of any record that waited before;
// a save that succeeds ends the wait.
Status save_consent_record(const ConsentStore& store, const ConsentRecord& record);

// The record as its file holds it, without the floor check: while a record waits to be stored,
// the last decision that was stored.
std::optional<ConsentRecord> stored_consent_record(const ConsentStore& store);

// The record of this file waiting to be stored, as it was saved.
std::optional<ConsentRecord> waiting_consent_record(const ConsentStore& store);
// Writes the waiting record with the revision its floor raise took, and gives it; nothing when no
// record waits. On an error it still waits.
Result<std::optional<ConsentRecord>> store_waiting_consent_record(const ConsentStore& store);

}  // namespace kvx::consent_store
