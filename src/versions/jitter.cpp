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
  const auto jitter = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(jitter_seconds * 1e9)));
  return std::chrono::seconds(base_seconds) + jitter;
}

}  // namespace kvx::versions
