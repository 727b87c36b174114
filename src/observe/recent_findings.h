#pragma once
// The ring of recent findings that local clients list and give feedback on. Ids are unique across
// runs because each store derives its own prefix when it is created.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace kvx::observe {

struct RecentFinding {
  std::string id;
  std::string code;
};

struct RecentFindingsData {
  std::string prefix;  // 12 lower-case hexadecimal characters
  std::deque<RecentFinding> entries;  // oldest first
  std::uint64_t seq = 0;
  std::uint64_t max_len = 256;
};

// Shared between the observer and the pipe server; one mutex guards the data.
struct RecentFindings {
  std::mutex mutex;
  RecentFindingsData data;
};

inline constexpr std::uint64_t kRecentFindingsMax = 256;

std::shared_ptr<RecentFindings> new_recent_findings(std::uint64_t max_len, const platform::Clock& clock,
                                                    std::uint32_t process_id);

// Gives the next id; the caller holds the store's lock.
std::string push_recent_finding(RecentFindingsData& store, std::string code);

}  // namespace kvx::observe
