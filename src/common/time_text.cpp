/*
 * Formats a count of Unix seconds as a UTC calendar date and time of day, ending in Z.
 */
#include "common/time_text.h"

#include <chrono>
#include <cstdio>

namespace kvx {

std::string utc_time_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  // floor rather than truncation puts negative counts in the previous day: -1 gives
  // 1969-12-31T23:59:59Z.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buffer;
}

}  // namespace kvx
