// Any stored device key form either makes no key or a key whose own stored form makes the same
// key again. No TPM answers, so a platform form can only fail.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "device_key/device_key.h"
#include "platform/linux/tpm/tpm_key_provider.h"

namespace {

kvx::platform::KeyProvider& provider() {
  static auto instance = kvx::platform::os::make_tpm_key_provider("device:/nonexistent/tpmrm0", "/nonexistent/platform");
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvx::device_key;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto key = device_key_from_stored_form(provider(), bytes);
  if (!key) return 0;
  if (key->is_platform()) std::abort();
  const auto form = stored_form(*key);
  auto again = device_key_from_stored_form(provider(), kvx::crypto::view(form));
  if (!again || again->public_key() != key->public_key()) std::abort();
  return 0;
}
