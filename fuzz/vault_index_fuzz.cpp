// Any index text gives a figure, and repeating the whole index adds nothing: every line of the
// copy names a digest already counted, or is skipped as before.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipc/vault_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto used = kvx::ipc::vault_used_bytes(text);
  const std::string twice = std::string(text) + "\n" + std::string(text);
  if (kvx::ipc::vault_used_bytes(twice) != used) std::abort();
  if (!kvx::ipc::vault_summary(used).ends_with(" MB on this PC.")) std::abort();
  return 0;
}
