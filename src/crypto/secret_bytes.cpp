/*
 * Overwrites memory with Botan's scrubbing routine, skipping null pointers and zero sizes.
 */
#include "crypto/secret_bytes.h"

#include <botan/mem_ops.h>

namespace kvx::crypto {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) Botan::secure_scrub_memory(data, size);
}

}  // namespace kvx::crypto
