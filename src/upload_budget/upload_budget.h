#pragma once
// The bytes of batch files offered for upload on one UTC day, kept in upload_budget.json so that
// a restart does not reopen the day's allowance.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/result.h"
#include "platform/clock.h"

namespace kvx::upload_budget {

inline constexpr std::string_view kBudgetFileName = "upload_budget.json";
inline constexpr std::uint64_t kMaxBudgetWaitSeconds = 3600;

struct UploadBudget {
  std::uint64_t day = 0;   // whole UTC days since 1970
  std::uint64_t used = 0;  // bytes offered on that day, failed attempts included
  bool operator==(const UploadBudget&) const = default;
};

// {"day":N,"used":N}
std::string serialize_upload_budget(const UploadBudget& budget);
// Anything but an object with both keys as non-negative integers gives day 0, used 0.
UploadBudget parse_upload_budget(std::string_view bytes);

// The budget of the data folder's file; missing or unreadable gives day 0, used 0.
UploadBudget read_upload_budget(const std::filesystem::path& data_root);
// Written to upload_budget.tmp in full (not flushed), then moved over the file.
Status write_upload_budget(const std::filesystem::path& data_root, const UploadBudget& budget);

// Whole UTC days since 1970 of a system time; 0 before 1970.
std::uint64_t utc_day(std::int64_t unix_ns);

// The budget's answer for one batch file of `size` bytes under a daily limit in KiB (none: no
// limit). The budget first moves to today (a new day starts from 0). Within the limit (a total
// exactly at it included) the size is counted and nothing is returned; the caller rewrites the
// file before the request. Beyond it nothing is counted and the answer is the wait until the next
// UTC midnight, at most 3600 s at a time, jittered with the batch's stem.
std::optional<Duration> offer_batch(UploadBudget& budget, std::optional<std::uint64_t> limit_kib, std::uint64_t size,
                                    std::string_view stem, const platform::Clock& clock);

}  // namespace kvx::upload_budget
