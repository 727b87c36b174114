#pragma once

namespace kvx::crypto {

// The crypto library keeps secrets in a pool of locked pages, each between two guard pages that
// it zeroes too, so its default pool of 512 KiB costs 1.5 MB of resident memory. The agent's
// secrets are a few keys: a 64 KiB pool holds them. Call before any crypto runs; an operator's
// BOTAN_MLOCK_POOL_SIZE is kept.
void limit_locked_memory_pool();

}  // namespace kvx::crypto
