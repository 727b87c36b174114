#pragma once
// The storage scan: sets of identical large files and old temporary files in the users' folders.
// It only reads; nothing is moved, deleted or changed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "platform/clock.h"
#include "platform/file_tree.h"

namespace kvx::storage {

inline constexpr std::size_t kFileLimit = 20'000;
// The bounds below are per root, and reaching one ends only the root in which it is reached:
// whatever one root holds, the next is still walked. With three roots a scan lists at most three
// times as much.
//
// Folders listed per root, the root included. As many as the file limit: a walk can still reach
// the file limit with one file in every folder, and a tree of empty folders then costs no more
// time and memory than a tree of files.
inline constexpr std::size_t kFolderLimit = 20'000;
// Names looked at per root: every name in root's scan, only the caller's own entries in a user's
// scan. A full walk of files and folders with room for as many links and devices again, passed
// over. It keeps a folder of millions of names within a second.
inline constexpr std::size_t kNameLimit = 100'000;
// Other users' entries looked at per root in a user's scan, passed over: as many as the user's
// own, so a shared folder such as /tmp is looked through as far as the user's own names would
// be. Once it is reached, a folder is passed over from the next entry of someone else's on, and
// the walk goes on with the next folder: no one's names can end another user's walk.
inline constexpr std::size_t kOtherNameLimit = 100'000;
inline constexpr std::uint64_t kDuplicateMinimumBytes = 1'048'576;
inline constexpr std::uint64_t kOldTemporarySeconds = 2'592'000;
inline constexpr std::size_t kHashBlockBytes = 65'536;
// Same-size files are first compared by this many bytes, read without read-ahead: files that
// differ mostly differ at once, and a page is the least a read brings in.
inline constexpr std::size_t kFirstLookBytes = 4'096;
// A file is compared only if its extents, looked at for shared ones before it is read, are no more
// than one per 64 KiB of its size: that look then costs a fraction of the read. A file written in
// one go has extents of megabytes.
inline constexpr std::uint64_t kBytesPerExtent = 65'536;

// A folder the walk listed. It is reached again only from its root, one name at a time, each
// folder on the way still the node the walk saw. Only names are kept, never whole paths, so a deep
// tree costs memory by its folders, not by the square of its depth.
struct ScanFolder {
  std::shared_ptr<const ScanFolder> parent;  // none for a root
  std::string name;                          // a root's path as given
  platform::NodeIdentity identity;
  std::size_t depth = 0;   // 0 for a root
  bool temporary = false;  // one of the temporary folders or below one
};

struct ScanRecord {
  std::string name;
  platform::FileVersion version;    // what the walk saw; a file that shows another is not compared
  platform::NodeIdentity identity;  // what the walk saw; only that node is read later
  std::uint64_t allocated_bytes = 0;
  std::shared_ptr<const ScanFolder> folder;

  std::uint64_t size() const { return version.size; }
  // 100 ns units since 1601-01-01 UTC; none before then.
  std::uint64_t last_write_filetime() const;
  // Fewer bytes allocated than its size: it has holes.
  bool sparse() const { return allocated_bytes < size(); }

  // The full path: the root as given, then the names below it.
  std::string path() const;
};

// Where to look: the folders walked, and the folders whose files count as temporary.
struct ScanPlaces {
  std::vector<std::filesystem::path> roots;
  std::vector<std::filesystem::path> temporary_folders;
};

// The users' folders and the system's temporary folders.
ScanPlaces system_scan_places();

// Whose files a scan takes in: every user's (root's scan), or one user's own.
using ScanOwner = std::optional<std::uint32_t>;
inline constexpr ScanOwner kEveryOwner = std::nullopt;

struct WalkLimits {
  std::size_t files = kFileLimit;
  std::size_t folders = kFolderLimit;
  std::size_t names = kNameLimit;
  std::size_t other_names = kOtherNameLimit;
};

// The service's stop, looked at between folders, names, files and blocks: once it is set, a scan
// gives up. A scan without one runs to its end.
class ScanStop {
 public:
  ScanStop() = default;
  explicit ScanStop(const std::atomic<bool>* flag) : flag_(flag) {}
  bool requested() const { return flag_ != nullptr && flag_->load(); }

 private:
  const std::atomic<bool>* flag_ = nullptr;
};

struct StorageScanReport {
  std::uint64_t duplicate_bytes = 0;
  std::uint64_t duplicate_groups = 0;
  std::uint64_t files_scanned = 0;
  std::uint64_t old_temp_bytes = 0;
  std::uint64_t old_temp_files = 0;
  std::string summary;
};

// The regular files below the roots, in walk order, at most `limits.files` over all roots
// together; the walk ends at once when it has that many. A root's walk ends when it has listed
// `limits.folders` folders or looked at `limits.names` names, and the next root is walked. Links
// and mount points are passed over, never followed, and so are unreadable folders and entries.
// With an owner, only that user's files are taken in, below the roots only that user's folders
// are listed, and only that user's entries count as names; after `limits.other_names` entries of
// other users in a root, a folder is passed over from the next one on. A stop ends the walk with
// what it has.
std::vector<ScanRecord> walk_scan_roots(platform::FileTree& tree, const ScanPlaces& places, ScanOwner owner,
                                        WalkLimits limits = {}, ScanStop stop = {});

struct DuplicateFigures {
  std::uint64_t groups = 0;
  std::uint64_t bytes = 0;  // what keeping one copy of each set would free
};

// Files of at least 1 MiB with a same-size partner are compared, each once however many names it
// has, and exactly to the size the walk recorded: first by their first kFirstLookBytes, then,
// only where those agree, hashed whole. Files are read in walk order, so that the way through the
// folders moves as the walk did. Sparse files take no part, nor do files with shared extents
// (reflinked copies), as removing them frees nothing; a file that cannot be read to that size,
// whose identity has changed when it is opened, whose size or times after its reads are not what
// the walk saw (it changed meanwhile), or that has more extents than one per kBytesPerExtent, is
// left out. A stop ends it with the figures so far.
DuplicateFigures find_duplicates(platform::FileTree& tree, const std::vector<ScanRecord>& records,
                                 ScanStop stop = {});

struct OldTemporaryFigures {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // saturated, never wrapped
};

// Each old temporary file once however many names or mounts show it, by the bytes it holds: the
// smaller of its size and its allocated bytes.
OldTemporaryFigures old_temporary_figures(const std::vector<ScanRecord>& records, std::uint64_t now_filetime);

// The next old temporary file from `position` on (which moves past it), or nothing at the end.
const ScanRecord* next_old_temp_file(const std::vector<ScanRecord>& records, std::size_t& position,
                                     std::uint64_t now_filetime, std::uint64_t threshold_seconds);

// Everything it cannot read is passed over. The time is read once. Nothing once the stop is
// requested: a report of the part walked would read as the whole.
std::optional<StorageScanReport> storage_scan(platform::FileTree& tree, const ScanPlaces& places, ScanOwner owner,
                                              const platform::Clock& clock, ScanStop stop = {});

// The reply object, keys sorted, ok always true.
json::Value storage_scan_json(const StorageScanReport& report);

}  // namespace kvx::storage
