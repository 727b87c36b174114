// Any .tpmkey file either is refused or is a key whose file form is stable: written, read back
// and written again, the bytes are the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/linux/tpm/tpm_key_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvx::platform::os;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto key = parse_key_file(bytes);
  if (!key) return 0;
  const std::string written = key_file_bytes(*key);
  const auto again = parse_key_file(written);
  if (!again || key_file_bytes(*again) != written) std::abort();
  return 0;
}
