/*
 * Splits each version into epoch, upstream part and revision, then compares the three in that
 * order with compare_part. compare_part walks both texts in alternating runs of non-digits and
 * digits. The first non-zero difference decides, and only its sign becomes the ordering.
 */
#include "platform/linux/package_version.h"

namespace kvx::platform::os {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A character's weight in a run of non-digits; the end of the text weighs 0.
int weight(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const char c = text[at];
  if (is_digit(c)) return 0;
  if (is_letter(c)) return c;
  if (c == '~') return -1;
  // Any other character weighs 256 plus its byte, above every letter, and '~' weighs -1, below the
  // end's 0: comparing "1.0~rc1" with "1.0", the '~' meets the end, so the first is older.
  return static_cast<unsigned char>(c) + 256;
}

bool digit_at(std::string_view text, std::size_t at) { return at < text.size() && is_digit(text[at]); }

// Runs of non-digits by weight, then runs of digits by value, until a difference.
int compare_part(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
      const int wa = weight(a, i), wb = weight(b, j);
      if (wa != wb) return wa - wb;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    int first_difference = 0;
    // Walks both digit runs in step, keeping the first differing digit. A longer run wins outright
    // below, so "100" beats "99" although 1 is less than 9.
    while (digit_at(a, i) && digit_at(b, j)) {
      if (first_difference == 0) first_difference = a[i] - b[j];
      ++i;
      ++j;
    }
    if (digit_at(a, i)) return 1;
    if (digit_at(b, j)) return -1;
    if (first_difference != 0) return first_difference;
  }
  return 0;
}

struct Parts {
  std::string_view epoch, upstream, revision;
};

Parts parts_of(std::string_view version) {
  Parts parts;
  if (const auto colon = version.find(':'); colon != std::string_view::npos) {
    parts.epoch = version.substr(0, colon);
    version.remove_prefix(colon + 1);
  }
  // The revision follows the last '-', so the upstream part may hold dashes: "1:2.0-beta-3" gives
  // epoch "1", upstream "2.0-beta" and revision "3"; missing parts stay empty.
  if (const auto dash = version.rfind('-'); dash != std::string_view::npos) {
    parts.revision = version.substr(dash + 1);
    version = version.substr(0, dash);
  }
  parts.upstream = version;
  return parts;
}

std::strong_ordering sign_of(int difference) { return difference <=> 0; }

}  // namespace

std::strong_ordering compare_debian_versions(std::string_view a, std::string_view b) {
  const auto x = parts_of(a), y = parts_of(b);
  // The epoch is a number: compared as digits, so "0" equals a missing one.
  if (const int epoch = compare_part(x.epoch, y.epoch); epoch != 0) return sign_of(epoch);
  if (const int upstream = compare_part(x.upstream, y.upstream); upstream != 0) return sign_of(upstream);
  return sign_of(compare_part(x.revision, y.revision));
}

}  // namespace kvx::platform::os
