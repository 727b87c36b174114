/*
 * Keeps the outbox folder of telemetry batches. Each batch is written to a temporary file and
 * moved over its .batch name, whose stem starts with the zero-padded write time, so sorting stems
 * sorts batches by age. Listing, trimming to 200 and dropping week-old batches all go through
 * list_pending_batches, and deleting stops at the first failed remove. Opening the outbox removes
 * leftover .tmp files, while purging removes both kinds and resets the failure count.
 */
#include "outbox/outbox.h"

#include <algorithm>
#include <span>
#include <initializer_list>
#include <string>
#include <system_error>

#include "common/os_error.h"
#include "common/text.h"
#include "crypto/hash.h"
#include "data_folder/data_root.h"
#include "data_folder/log_files.h"
#include "platform/fs.h"

namespace kvx::outbox {
namespace {

// A remove error is reported as the OS error text; a path that does not exist is not an error for
// the error_code overload of std::filesystem::remove.
Status delete_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

// Deletes every regular file whose extension is one of the given ones; returns the count. Anything
// else of such a name (a folder, a link, a FIFO) is not ours to remove: it is left and logged, so
// it can neither end the clean-up nor make the outbox unusable.
Result<std::size_t> delete_by_extension(const std::filesystem::path& folder,
                                        std::initializer_list<std::string_view> extensions) {
  auto handle = platform::DirHandle::open(folder);
  if (!handle) return fail(handle.error());
  auto names = handle->list();
  if (!names) return fail(names.error());
  std::size_t deleted = 0;
  for (const auto& name : *names) {
    const auto extension = file_extension(name);
    bool match = false;
    // Extensions are compared without their dot, as file_extension returns them, so callers pass
    // "tmp", not ".tmp".
    for (auto wanted : extensions) match = match || extension == wanted;
    if (!match) continue;
    // The log goes to the logs folder under the outbox's parent, the data root; a failed log write
    // is ignored.
    if (!platform::is_regular_file(folder / name)) {
      (void)data_folder::append_error_log(data_folder::logs_folder(folder.parent_path()),
                                          "outbox entry left in place, not a regular file: " + name);
      continue;
    }
    // The first failed delete returns its error; files deleted before it stay deleted and their
    // count is not reported.
    if (auto removed = delete_file(folder / name); !removed) return fail(removed.error());
    ++deleted;
  }
  return deleted;
}

constexpr std::string_view kBatchExtension = ".batch";

std::filesystem::path batch_path(const Outbox& outbox, std::string_view stem) {
  return outbox.folder / (std::string(stem) + std::string(kBatchExtension));
}

// Deletes the given batches one after the other; the first failure ends it.
Status delete_batches(const Outbox& outbox, std::span<const PendingBatch> batches) {
  for (const auto& batch : batches) {
    if (auto removed = delete_file(batch_path(outbox, batch.stem)); !removed) return removed;
  }
  return {};
}

}  // namespace

std::string batch_stem(unsigned __int128 written_at_ns, std::string_view record) {
  // 10^20 is built from two 10^10 factors because it exceeds 64 bits; taking the time modulo it
  // keeps the decimal text at most 20 digits.
  constexpr auto kTwentyDigits = static_cast<unsigned __int128>(10'000'000'000ULL) * 10'000'000'000ULL;
  std::string stem = decimal_text_128(written_at_ns % kTwentyDigits);
  // Left-padding with zeros to 20 digits makes byte order match numeric order; for example,
  // 1700000000000000000 (19 digits) becomes 01700000000000000000.
  stem.insert(0, 20 - stem.size(), '0');
  // The hash covers the full 128-bit time plus the content, so two batches written in the same
  // nanosecond with different content get different stems.
  std::string hashed = big_endian_128(written_at_ns);
  hashed.append(record);
  const auto digest = crypto::sha256(hashed);
  const std::string_view digest_bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  stem.push_back('-');
  stem.append(hex_lower(digest_bytes).substr(0, 11));
  return stem;
}

Status write_batch_file(const Outbox& outbox, std::string_view record, unsigned __int128 written_at_ns) {
  // The size is checked before anything is written, so an oversized record leaves no file behind.
  if (record.size() > kMaxBatchBytes) return fail(std::string(kBatchTooLarge));
  const std::string stem = batch_stem(written_at_ns, record);
  return platform::replace_file(batch_path(outbox, stem), outbox.folder / (stem + ".tmp"), record,
                                platform::Flush::no);
}

std::optional<std::string_view> pending_stem(std::string_view name) {
  // A name that is not valid UTF-8 is skipped as though it were not a batch.
  if (!name.ends_with(kBatchExtension) || !is_valid_utf8(name)) return std::nullopt;
  return name.substr(0, name.size() - kBatchExtension.size());
}

std::optional<unsigned __int128> name_time(std::string_view stem) {
  // With no '-', find returns npos and substr takes the whole stem.
  return parse_unsigned_128(stem.substr(0, stem.find('-')));
}

Result<std::vector<PendingBatch>> list_pending_batches(const std::filesystem::path& folder) {
  auto handle = platform::DirHandle::open(folder);
  if (!handle) return fail(handle.error());
  auto names = handle->list();
  if (!names) return fail(names.error());
  std::vector<PendingBatch> batches;
  for (const auto& name : *names) {
    const auto stem = pending_stem(name);
    if (!stem) continue;
    auto size = handle->size_of(name);
    // A file whose size cannot be read fails the whole listing, not just that entry.
    if (!size) return fail(size.error());
    batches.push_back({std::string(*stem), *size});
  }
  std::sort(batches.begin(), batches.end(), [](const PendingBatch& a, const PendingBatch& b) {
    // Stems are compared bytewise first, which puts the oldest time prefix first.
    return a.stem != b.stem ? a.stem < b.stem : a.size < b.size;
  });
  return batches;
}

Status trim_outbox(const Outbox& outbox) {
  auto batches = list_pending_batches(outbox.folder);
  if (!batches) return fail(batches.error());
  if (batches->size() <= kMaxPendingBatches) return {};
  // Deletes the oldest size minus 200 batches; for example, with 230 pending the first 30 are
  // deleted and the newest 200 are kept.
  return delete_batches(outbox, std::span(*batches).first(batches->size() - kMaxPendingBatches));
}

Status drop_stale_batches(const Outbox& outbox, std::int64_t now_unix_ns) {
  constexpr std::int64_t kMaxAgeNs = kMaxBatchAgeSeconds * 1'000'000'000;
  // The limit is clamped to 0 when now is less than seven days past 1970, so no negative value
  // reaches the unsigned conversion.
  const auto limit = static_cast<unsigned __int128>(now_unix_ns < kMaxAgeNs ? 0 : now_unix_ns - kMaxAgeNs);
  auto batches = list_pending_batches(outbox.folder);
  if (!batches) return fail(batches.error());
  // Batches to keep are removed from the list; what remains, the batches older than the limit or
  // with an unreadable time, is deleted.
  std::erase_if(*batches, [&](const PendingBatch& batch) {
    const auto written = name_time(batch.stem);
    return written && *written >= limit;
  });
  return delete_batches(outbox, *batches);
}

std::string_view file_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // A name whose last dot is its first character has no extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

Result<Outbox> open_outbox(const std::filesystem::path& data_root) {
  Outbox outbox{data_root / "outbox"};
  if (auto made = platform::create_directories(outbox.folder); !made) return fail(made.error());
  // Only .tmp files are removed here; pending .batch files survive a restart.
  if (auto cleaned = delete_by_extension(outbox.folder, {"tmp"}); !cleaned) return fail(cleaned.error());
  return outbox;
}

Result<std::size_t> purge_outbox(Outbox& outbox) {
  auto deleted = delete_by_extension(outbox.folder, {"tmp", "batch"});
  // On a failed delete the failure count is left unchanged.
  if (!deleted) return deleted;
  outbox.failure_count = 0;
  return deleted;
}

}  // namespace kvx::outbox
