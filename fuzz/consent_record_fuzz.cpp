// Any record file either reads as no record or as a record that saves to bytes reading back the
// same record, byte for byte on every later save.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "consent_store/consent_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvx::consent_store;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto record = parse_consent_record(bytes);
  if (!record) return 0;
  if (record->revision == 0) std::abort();
  const auto saved = serialize_consent_record(*record);
  const auto again = parse_consent_record(saved);
  if (again != record || serialize_consent_record(*again) != saved) std::abort();
  return 0;
}
