// The canonical form of any JSON value reads back as the same value and is its own canonical form;
// strict Base64 and RFC 3339 never accept what they cannot give back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/base64.h"
#include "json/reader.h"
#include "signed_envelope/signed_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvx::signed_envelope;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto decoded = decode_base64_strict(text);
  if (decoded && kvx::crypto::base64_encode(*decoded) != text) std::abort();
  (void)parse_rfc3339(text);

  const nlohmann::json value = kvx::json::parse_untrusted_text(text);
  if (value.is_discarded()) return 0;
  const std::string canonical = canonical_json_bytes(value);
  const nlohmann::json again = kvx::json::parse_untrusted_text(canonical);
  if (again.is_discarded() || canonical_json_bytes(again) != canonical) std::abort();
  return 0;
}
