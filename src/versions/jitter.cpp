#include "versions/jitter.h"

#include <cmath>
#include <string>

#include "common/text.h"
#include "crypto/hash.h"

namespace kvx::versions {

std::chrono::nanoseconds jittered_delay(std::uint64_t base_seconds, std::string_view identifier,
                                        const platform::Clock& clock) {
  const std::int64_t signed_ns = clock.unix_nanoseconds();
  const unsigned __int128 ns = signed_ns < 0 ? 0 : static_cast<unsigned __int128>(signed_ns);
  std::string input = big_endian_128(ns);
  input.append(identifier);
  const auto digest = crypto::sha256(input);
  const double u = static_cast<double>((digest[0] << 8) | digest[1]);
  const double jitter_seconds = static_cast<double>(base_seconds) * (u / 65535.0) * 0.25;
  // A base of about 9.2e9 s or more does not fit: the delay stays at the longest one instead of
  // wrapping to a negative delay, which would mean "retry at once".
  constexpr auto longest = std::chrono::nanoseconds::max();
  constexpr std::uint64_t longest_seconds = longest.count() / 1'000'000'000;
  if (base_seconds >= longest_seconds) return longest;
  const auto base = std::chrono::nanoseconds(static_cast<std::int64_t>(base_seconds) * 1'000'000'000);
  const double jitter_ns = std::round(jitter_seconds * 1e9);
  if (jitter_ns >= static_cast<double>((longest - base).count())) return longest;
  return base + std::chrono::nanoseconds(static_cast<std::int64_t>(jitter_ns));
}

}  // namespace kvx::versions
