#pragma once
// The vault's index (index.jsonl in the vault folder), written by the vault itself and only read
// here: what the saved file versions take on disk.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kvx::ipc {

// The index is refused beyond this size and then counts as empty.
inline constexpr std::size_t kMaxVaultIndexBytes = 64u << 20;

// The sum of "size" over the well-formed lines, each distinct "sha256" text counted once (its
// first line counts). Text that is not valid UTF-8 as a whole counts as empty. Saturates.
std::uint64_t vault_used_bytes(std::string_view index_text);

// "Saved versions use {x.y MB} on this PC."
std::string vault_summary(std::uint64_t used_bytes);

}  // namespace kvx::ipc
