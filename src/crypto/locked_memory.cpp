/*
 * Sets Botan's pool size only when unset: setenv's final 0 keeps an existing value.
 */
#include "crypto/locked_memory.h"

#include <cstdlib>

namespace kvx::crypto {

void limit_locked_memory_pool() { ::setenv("BOTAN_MLOCK_POOL_SIZE", "64", 0); }

}  // namespace kvx::crypto
