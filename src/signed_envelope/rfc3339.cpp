/*
 * Parses RFC 3339 text by fixed character positions. digits reads each fixed-width field, and the
 * date is checked against its month's length. days_from_civil turns the date into a day count,
 * which parse_rfc3339_exact scales to nanoseconds with the offset taken off. parse_rfc3339 then
 * clamps that 128-bit value into int64.
 */
#include "signed_envelope/rfc3339.h"

#include <limits>

namespace kvx::signed_envelope {
namespace {

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int year, int month, int day) {
  // Counting years from March puts the leap day last, and an era is a 400-year cycle of 146097
  // days. Traced for 1970-01-01: year 1969, era 4, year_of_era 369, day_of_year 306, day_of_era
  // 135080, and 4 × 146097 + 135080 = 719468, so the result is 0.
  year -= month <= 2;
  // Rounds toward negative infinity, so year -1 (January 0000 after the March shift) falls in era
  // -1.
  const int era = (year >= 0 ? year : year - 399) / 400;
  const int year_of_era = year - era * 400;
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return static_cast<std::int64_t>(era) * 146097 + day_of_era - 719468;
}

}  // namespace

std::optional<__int128> parse_rfc3339_exact(std::string_view text) {
  // YYYY-MM-DD
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  // text[4] and text[7] are in bounds here, because reading the day's digits needed at least 10
  // characters.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (text.size() < 11 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) return std::nullopt;
  // HH:MM:SS
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!hour || !minute || !second || text[13] != ':' || text[16] != ':') return std::nullopt;
  // A second of 60 is refused.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanoseconds = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    // Each digit is worth a tenth of the one before: ".25" gives 200,000,000 + 50,000,000 ns, and
    // from the tenth digit on the scale is 0.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanoseconds += (text[pos] - '0') * scale;  // digits beyond nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const auto offset_hour = digits(text, pos + 1, 2), offset_minute = digits(text, pos + 4, 2);
    if (!offset_hour || !offset_minute || text[pos + 3] != ':') return std::nullopt;
    if (*offset_hour > 23 || *offset_minute > 59) return std::nullopt;
    // The offset is subtracted below, so "12:00:00+05:30" is 330 minutes ahead and gives 06:30:00
    // UTC.
    offset_minutes = (*offset_hour * 60 + *offset_minute) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const std::int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 +
                               *second - offset_minutes * 60;
  return static_cast<__int128>(seconds) * 1'000'000'000 + nanoseconds;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  const auto exact = parse_rfc3339_exact(text);
  if (!exact) return std::nullopt;
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  // Saturates rather than failing, so a far-off but well-formed instant still compares as the
  // earliest or the latest.
  if (*exact < lowest) return lowest;
  if (*exact > highest) return highest;
  return static_cast<std::int64_t>(*exact);
}

}  // namespace kvx::signed_envelope
