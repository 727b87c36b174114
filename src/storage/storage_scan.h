#pragma once
// The storage scan: sets of identical large files and old temporary files in the users' folders.
// It only reads; nothing is moved, deleted or changed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "platform/clock.h"
#include "platform/file_tree.h"

namespace kvx::storage {

inline constexpr std::size_t kFileLimit = 20'000;
inline constexpr std::uint64_t kDuplicateMinimumBytes = 1'048'576;
inline constexpr std::uint64_t kOldTemporarySeconds = 2'592'000;
inline constexpr std::size_t kHashBlockBytes = 65'536;
// The longest folder path walked, the system's own bound on a path: it keeps the depth of the
// walk, and the memory its paths take, bounded.
inline constexpr std::size_t kLongestFolderPath = 4'095;

// A folder the walk listed. It is reached again only from its root, one name at a time, each
// folder on the way still the node the walk saw.
struct ScanFolder {
  std::shared_ptr<const ScanFolder> parent;  // none for a root
  std::string path;                          // a root's as given
  platform::NodeIdentity identity;
  std::size_t depth = 0;  // 0 for a root
};

struct ScanRecord {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t last_write_filetime = 0;  // 100 ns units since 1601-01-01 UTC
  platform::NodeIdentity identity;        // what the walk saw; only that node is read later
  std::shared_ptr<const ScanFolder> folder;
};

// Where to look: the folders walked, and the folders whose files count as temporary.
struct ScanPlaces {
  std::vector<std::filesystem::path> roots;
  std::vector<std::filesystem::path> temporary_folders;
};

// The users' folders and the system's temporary folders.
ScanPlaces system_scan_places();

struct StorageScanReport {
  std::uint64_t duplicate_bytes = 0;
  std::uint64_t duplicate_groups = 0;
  std::uint64_t files_scanned = 0;
  std::uint64_t old_temp_bytes = 0;
  std::uint64_t old_temp_files = 0;
  std::string summary;
};

// The regular files below the roots, in walk order, at most `limit` over all roots together.
// Links and mount points are passed over, never followed; unreadable folders and entries, and
// folders whose path would be longer than the system allows a path, are passed over.
std::vector<ScanRecord> walk_scan_roots(platform::FileTree& tree, const std::vector<std::filesystem::path>& roots,
                                        std::size_t limit = kFileLimit);

struct DuplicateFigures {
  std::uint64_t groups = 0;
  std::uint64_t bytes = 0;  // what keeping one copy of each set would free
};

// Files of at least 1 MiB with a same-size partner are hashed; a file that cannot be read whole
// is left out.
DuplicateFigures find_duplicates(platform::FileTree& tree, const std::vector<ScanRecord>& records);

// The next old temporary file from `position` on (which moves past it), or nothing at the end.
const ScanRecord* next_old_temp_file(const std::vector<ScanRecord>& records, std::size_t& position,
                                     const std::vector<std::filesystem::path>& temporary_folders,
                                     std::uint64_t now_filetime, std::uint64_t threshold_seconds);

// Never fails: everything it cannot read is passed over. The time is read once.
StorageScanReport storage_scan(platform::FileTree& tree, const ScanPlaces& places, const platform::Clock& clock);

// The reply object, keys sorted, ok always true.
json::Value storage_scan_json(const StorageScanReport& report);

}  // namespace kvx::storage
