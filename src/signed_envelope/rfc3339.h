#pragma once
// parse_rfc3339 (declared in signed_envelope.h) and its exact form for spans between instants.
#include <optional>
#include <string_view>

#include "signed_envelope/signed_envelope.h"

namespace kvx::signed_envelope {

// Nanoseconds since 1970 UTC without saturation: years 0000 to 9999 fit in 128 bits, while
// parse_rfc3339 clamps to the 64-bit range (about 1677 to 2262).
std::optional<__int128> parse_rfc3339_exact(std::string_view text);

}  // namespace kvx::signed_envelope
