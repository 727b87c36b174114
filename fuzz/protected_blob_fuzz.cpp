// Any protected key blob either opens to bytes or is refused; what this machine protects opens to
// exactly what was protected.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "key_protection/key_protection.h"
#include "platform/linux/machine_protect/machine_protector.h"
#include "platform/linux/random.h"

namespace {

// Builds the protector once per process, rooted in a new folder that mkdtemp makes under /tmp; a
// failed mkdtemp aborts.
kvx::platform::MachineProtector& protector() {
  static const std::filesystem::path root = [] {
    char folder[] = "/tmp/kvx-fuzz-protect-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    return std::filesystem::path(folder) / "platform";
  }();
  static auto instance = kvx::platform::os::make_machine_protector(root, kvx::platform::os::system_random());
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvx::key_protection;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)dpapi_unprotect(protector(), bytes, kDeviceKeyLabel);
  const auto blob = dpapi_protect(protector(), bytes, kDeviceKeyLabel);
  if (!blob) std::abort();
  // The round trip must give back exactly the input bytes; a refused protect or any mismatch
  // aborts.
  const auto opened = dpapi_unprotect(protector(), *blob, kDeviceKeyLabel);
  if (!opened || kvx::crypto::view(*opened) != bytes) std::abort();
  return 0;
}
