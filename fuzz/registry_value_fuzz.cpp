// Any registry value file reads as 0 unless it holds exactly 8 bytes, which read little-endian;
// a raise never lowers what is read.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/registry.h"

namespace {

const std::filesystem::path& root() {
  static const std::filesystem::path path = [] {
    char folder[] = "/tmp/kvx-fuzz-registry-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    return std::filesystem::path(folder);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvx::platform::os;
  auto key = open_qword_key(root(), kConsentKeyPath);
  if (!key->raise_qword("seed", 1)) std::abort();  // creates the key's folders
  {
    std::ofstream out(root() / kConsentKeyPath / "value.qword", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::uint64_t expected = 0;
  if (size == 8) {
    for (int i = 7; i >= 0; --i) expected = (expected << 8) | data[i];
  }
  const std::uint64_t read = key->read_qword("value");
  if (read != expected) std::abort();
  if (!key->raise_qword("value", 42)) std::abort();
  if (key->read_qword("value") != (read > 42 ? read : 42)) std::abort();
  return 0;
}
