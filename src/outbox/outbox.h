#pragma once
// The outbox folder of telemetry batches waiting for the server.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kvx::outbox {

inline constexpr std::size_t kMaxBatchBytes = 8192;
inline constexpr std::size_t kMaxPendingBatches = 200;
inline constexpr std::int64_t kMaxBatchAgeSeconds = 604'800;
inline constexpr std::string_view kBatchTooLarge = "batch exceeds 8 KiB";

struct Outbox {
  std::filesystem::path folder;
  std::uint32_t failure_count = 0;  // failed upload attempts in a row
};

// Creates the data root's "outbox" folder and deletes the temporary files that unfinished batch
// writes left behind. An error means the service runs without an outbox.
Result<Outbox> open_outbox(const std::filesystem::path& data_root);

// Empties the outbox of batch and temporary files when telemetry consent ends; returns how many
// were deleted. The first failed delete ends it; what was deleted stays deleted.
Result<std::size_t> purge_outbox(Outbox& outbox);

// A batch file waiting to be sent: `<stem>.batch`.
struct PendingBatch {
  std::string stem;
  std::uint64_t size = 0;
  bool operator==(const PendingBatch&) const = default;
};

// 20 digits of the write time T (nanoseconds since 1970, modulo 10^20), "-", and the first 11 hex
// digits of SHA-256 over T as 16 big-endian bytes followed by the content. Byte order of stems is
// the order in which the batches were written.
std::string batch_stem(unsigned __int128 written_at_ns, std::string_view record);

// Writes `<stem>.tmp` (not flushed) and moves it over `<stem>.batch`. More than 8192 bytes gives
// "batch exceeds 8 KiB" and writes nothing.
Status write_batch_file(const Outbox& outbox, std::string_view record, unsigned __int128 written_at_ns);

// The stem of a pending batch's file name: a UTF-8 name ending in ".batch" (the bare ".batch"
// has the empty stem); nothing for any other name.
std::optional<std::string_view> pending_stem(std::string_view name);

// The write time in a stem: its text before the first "-", decimal with one optional "+";
// nothing when that is unreadable or beyond 128 bits.
std::optional<unsigned __int128> name_time(std::string_view stem);

// The pending batches, oldest first (by stem bytes, then size).
Result<std::vector<PendingBatch>> list_pending_batches(const std::filesystem::path& folder);

// Deletes the oldest batch files until at most 200 remain.
Status trim_outbox(const Outbox& outbox);

// Deletes unsent every batch file written more than seven days before now, or whose name time is
// unreadable.
Status drop_stale_batches(const Outbox& outbox, std::int64_t now_unix_ns);

// The text after the last "." of a name, when that "." is not its first character.
std::string_view file_extension(std::string_view name);

}  // namespace kvx::outbox
