/*
 * Creates the shared store of recent findings with a prefix derived once per store, then appends
 * findings to its bounded deque and hands back each new id.
 */
#include "observe/recent_findings.h"

#include <string_view>

#include "common/text.h"
#include "crypto/hash.h"

namespace kvx::observe {

std::shared_ptr<RecentFindings> new_recent_findings(std::uint64_t max_len, const platform::Clock& clock,
                                                    std::uint32_t process_id) {
  // The system time in 100 ns units, written as nanoseconds.
  const std::int64_t ns = clock.unix_nanoseconds() / 100 * 100;
  // A negative clock reading is clamped to 0, so the seed is always a non-negative count, a colon
  // and the process id.
  const std::string seed = std::to_string(ns < 0 ? 0 : ns) + ":" + std::to_string(process_id);
  const auto digest = crypto::sha256(seed);
  auto store = std::make_shared<RecentFindings>();
  // The first 6 digest bytes become 12 hex characters, which every id of this store carries.
  store->data.prefix = hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 6));
  store->data.max_len = max_len;
  return store;
}

std::string push_recent_finding(RecentFindingsData& store, std::string code) {
  ++store.seq;
  std::string id = "f" + store.prefix + "-" + std::to_string(store.seq);
  // At the limit the oldest entry is dropped first, so the deque never exceeds max_len; a max_len
  // of 0 never drops anything.
  if (store.max_len != 0 && store.entries.size() >= store.max_len) store.entries.pop_front();
  store.entries.push_back({id, std::move(code)});
  return id;
}

}  // namespace kvx::observe
