/*
 * Counts the batch bytes offered per UTC day against a daily KiB limit and keeps that count in a
 * small JSON file. offer_batch rolls the budget to today and either counts the batch or returns a
 * jittered wait. The caller persists the result with write_upload_budget, and read_upload_budget
 * restores it, falling back to a zero budget.
 */
#include "upload_budget/upload_budget.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "data_folder/log_files.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/fs.h"
#include "versions/jitter.h"

namespace kvx::upload_budget {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// Two integers; anything much larger is not ours.
constexpr std::size_t kMaxBudgetFileBytes = 4096;

// Seconds from now to the next UTC midnight, 1 to 86400; a full day before 1970.
std::uint64_t seconds_to_midnight(std::int64_t unix_ns) {
  if (unix_ns < 0) return kSecondsPerDay;
  // At exactly midnight since_midnight is 0, so the result is a full 86400 and never 0; for
  // example, 90000 s gives 3600 past midnight and 82800 s to go.
  const std::int64_t since_midnight = (unix_ns / 1'000'000'000) % kSecondsPerDay;
  return static_cast<std::uint64_t>(kSecondsPerDay - since_midnight);
}

}  // namespace

std::string serialize_upload_budget(const UploadBudget& budget) {
  auto object = json::Value::object();
  object.set("day", budget.day);
  object.set("used", budget.used);
  return object.dump();
}

UploadBudget parse_upload_budget(std::string_view bytes) {
  const auto value = json::parse_text(bytes);
  if (!value.is_object()) return {};
  const auto day = value.find("day");
  const auto used = value.find("used");
  // Strict integers: 4.0, 1e3 and -1 are not.
  if (day == value.end() || used == value.end() || !day->is_number_unsigned() || !used->is_number_unsigned()) {
    return {};
  }
  return {day->get<std::uint64_t>(), used->get<std::uint64_t>()};
}

UploadBudget read_upload_budget(const std::filesystem::path& data_root) {
  const auto bytes = platform::read_whole_file(data_root / kBudgetFileName, kMaxBudgetFileBytes);
  return bytes ? parse_upload_budget(*bytes) : UploadBudget{};
}

Status write_upload_budget(const std::filesystem::path& data_root, const UploadBudget& budget) {
  return data_folder::write_atomic(data_root / kBudgetFileName, serialize_upload_budget(budget), platform::Flush::no);
}

std::uint64_t utc_day(std::int64_t unix_ns) {
  // Negative times map to day 0 before the cast, which would otherwise wrap to a huge unsigned
  // day.
  return unix_ns < 0 ? 0 : static_cast<std::uint64_t>(unix_ns / 1'000'000'000 / kSecondsPerDay);
}

std::optional<Duration> offer_batch(UploadBudget& budget, std::optional<std::uint64_t> limit_kib, std::uint64_t size,
                                    std::string_view stem, const platform::Clock& clock) {
  const std::int64_t now = clock.unix_nanoseconds();
  if (const auto today = utc_day(now); today != budget.day) budget = {today, 0};
  // Widened to 128 bits so that a very large KiB limit times 1024, and used plus size on the next
  // line, cannot overflow; with no limit the allowance is 0 and is never compared.
  const auto allowance = static_cast<unsigned __int128>(limit_kib.value_or(0)) * 1024;
  // A total exactly at the limit still passes: with used 1000 and size 24 under a 1 KiB limit the
  // total is 1024, which is not above 1024.
  if (limit_kib && static_cast<unsigned __int128>(budget.used) + size > allowance) {
    // The clamp keeps the base between 1 and 3600 s, so with 7200 s left to midnight the batch
    // waits about an hour and is offered again then.
    const auto base = std::clamp<std::uint64_t>(seconds_to_midnight(now), 1, kMaxBudgetWaitSeconds);
    return Duration::from_nanoseconds(versions::jittered_delay(base, stem, clock));
  }
  // Saturates at UINT64_MAX instead of wrapping to a small count.
  budget.used = budget.used > UINT64_MAX - size ? UINT64_MAX : budget.used + size;
  return std::nullopt;
}

}  // namespace kvx::upload_budget
