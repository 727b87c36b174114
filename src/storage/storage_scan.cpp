#include "storage/storage_scan.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "common/saturating.h"
#include "common/text.h"
#include "crypto/hash.h"
#include "unicode/case.h"

namespace kvx::storage {
namespace {

constexpr std::array<std::string_view, 10> kExcludedNames = {
    "ntuser.dat", "usrclass.dat", "sam",        "security", "software",
    "system",     "default",      "components", "bcd",      "amcache.hve"};

constexpr std::array<std::string_view, 24> kExcludedExtensions = {
    "hve", "db",  "sqlite", "sqlite3", "mdf", "ldf", "ndf", "accdb", "mdb", "pst", "ost", "edb",
    "frm", "ibd", "dbf",    "exe",     "dll", "sys", "msi", "drv",   "ocx", "cpl", "efi", "mui"};

std::uint64_t filetime_of(std::int64_t unix_ns) {
  const std::int64_t filetime = unix_ns / 100 + static_cast<std::int64_t>(platform::kFiletimeUnixEpoch);
  return filetime < 0 ? 0 : static_cast<std::uint64_t>(filetime);
}

void append_name(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// Whether the root is one of the folders or lies below one.
bool root_under_one_of(std::string_view root, const std::vector<std::filesystem::path>& folders) {
  std::string text(root);
  if (text.empty() || text.back() != '/') text += '/';
  return std::any_of(folders.begin(), folders.end(), [&text](const std::filesystem::path& folder) {
    std::string prefix = folder.string();
    if (prefix.empty()) return false;
    if (prefix.back() != '/') prefix += '/';
    return text.starts_with(prefix);
  });
}

// Whether `path` names the entry `name` of `parent`, compared name by name from the end, so that
// no whole path is ever built.
bool names_entry(std::string_view path, const ScanFolder& parent, std::string_view name) {
  path = without_trailing_slashes(path);
  const ScanFolder* node = &parent;
  for (;;) {
    if (!path.ends_with(name)) return false;
    path.remove_suffix(name.size());
    if (!path.ends_with('/')) return false;
    path.remove_suffix(1);
    if (node->parent == nullptr) break;
    name = node->name;
    node = node->parent.get();
  }
  // What is left is the root, which ends in the separator when it is given with one.
  std::string_view root = node->name;
  if (root.ends_with('/')) root.remove_suffix(1);
  return path == root;
}

bool names_one_of(const std::vector<std::filesystem::path>& folders, const ScanFolder& parent, std::string_view name) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::filesystem::path& folder) {
    return names_entry(folder.native(), parent, name);
  });
}

// The open folders on the way to the folder reached last, so that the next folder of a
// depth-first walk opens from a folder near it. The tree may be deep and descriptors are shared
// with the rest of the service, so only some stay open: on the line of depth L, a folder of depth
// d when d is a multiple of 32^k and lies within 32^(k+1) of L, for some k. That is the deepest 32,
// every 32nd within 1,024 of the end, every 1,024th within 32,768 and so on: under 100 for any
// line the folder bound allows. Going back up one folder at a time then opens each folder of the
// line a few times at most, whatever the layout.
class FolderPath {
 public:
  explicit FolderPath(platform::FileTree& tree) : tree_(tree) {}

  void hold_root(std::shared_ptr<const ScanFolder> root, std::unique_ptr<platform::Folder> folder) {
    held_.clear();
    held_.push_back({root.get(), std::move(folder)});
    last_ = std::move(root);
  }

  // Nothing when a folder on the way is no longer the node the walk saw.
  platform::Folder* reach(const std::shared_ptr<const ScanFolder>& target) {
    std::vector<const ScanFolder*> way;  // the folders below the nearest one held, the nearest last
    std::optional<std::size_t> nearest;
    for (const ScanFolder* node = target.get(); node != nullptr; node = node->parent.get()) {
      nearest = held_index(node);
      if (nearest) break;
      way.push_back(node);
    }
    if (nearest) {
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(*nearest) + 1, held_.end());
    } else {
      held_.clear();
      const ScanFolder* root = way.back();
      way.pop_back();
      auto opened = tree_.open_root(root->name);
      if (!opened || (*opened)->identity() != root->identity) return nullptr;
      held_.push_back({root, std::move(*opened)});
    }
    last_ = target;  // keeps every held node alive: they are the target's ancestors
    for (; !way.empty(); way.pop_back()) {
      const ScanFolder* next = way.back();
      auto folder = held_.back().folder->open_folder(next->name, next->identity);
      if (!folder) return nullptr;
      held_.push_back({next, std::move(*folder)});
      // A deeper line lets some of the folders above go.
      const std::size_t line = next->depth;
      std::erase_if(held_, [line](const Held& held) { return !kept(held.node->depth, line); });
    }
    return held_.back().folder.get();
  }

 private:
  static constexpr std::size_t kKeptBase = 32;

  struct Held {
    const ScanFolder* node;
    std::unique_ptr<platform::Folder> folder;
  };

  // Whether a folder of the depth stays open on a line of the given depth. The root (depth 0) and
  // the deepest folder always do.
  static bool kept(std::size_t depth, std::size_t line) {
    for (std::size_t unit = 1, span = kKeptBase;; unit *= kKeptBase, span *= kKeptBase) {
      if (depth % unit != 0) return false;
      if (line - depth < span) return true;
    }
  }

  // Held are folders of one line, by depth.
  std::optional<std::size_t> held_index(const ScanFolder* node) const {
    const auto at = std::lower_bound(held_.begin(), held_.end(), node->depth,
                                     [](const Held& held, std::size_t depth) { return held.node->depth < depth; });
    if (at == held_.end() || at->node != node) return std::nullopt;
    return static_cast<std::size_t>(at - held_.begin());
  }

  platform::FileTree& tree_;
  std::vector<Held> held_;
  std::shared_ptr<const ScanFolder> last_;
};

// Names and extensions that are never temporary files (system hives, databases, programs).
bool excluded_file(std::string_view file_name) {
  const std::string name = unicode::lower_case(file_name);
  if (name.starts_with("ntuser.dat")) return true;
  if (std::find(kExcludedNames.begin(), kExcludedNames.end(), name) != kExcludedNames.end()) return true;
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  return std::find(kExcludedExtensions.begin(), kExcludedExtensions.end(), extension) != kExcludedExtensions.end();
}

// The digest of the file's first `bytes` bytes, of exactly the size the walk recorded, from a
// descriptor that shows that size, fully allocated and in extents of its own: a file that grows,
// shrinks or has holes meanwhile is not followed, and a reflinked copy costs a look at its first
// extents, never a read. A file that shows another size or other times once read changed while
// it was read, or since the walk: what was read is no copy of anything. A part of a file is read
// without read-ahead, which would bring in many times as much. Nothing once the stop is requested.
std::optional<crypto::Digest> hash_file(FolderPath& folders, const ScanRecord& record, std::uint64_t bytes,
                                        std::vector<char>& block, ScanStop stop) {
  platform::Folder* folder = folders.reach(record.folder);
  if (folder == nullptr || stop.requested()) return std::nullopt;
  auto file = folder->open_file(record.name, record.identity);
  if (!file) return std::nullopt;
  if ((*file)->size() != record.size() || (*file)->allocated_bytes() < record.size()) return std::nullopt;
  const auto extents = (*file)->extent_sharing(record.size() / kBytesPerExtent);
  if (!extents || *extents != platform::ExtentSharing::own) return std::nullopt;
  if (bytes < record.size()) (*file)->no_read_ahead();
  crypto::Sha256 hash;
  for (std::uint64_t left = bytes; left > 0;) {
    if (stop.requested()) return std::nullopt;
    auto got = (*file)->read(block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size())));
    if (!got || *got == 0) return std::nullopt;
    hash.update(std::string_view(block.data(), *got));
    left -= *got;
  }
  const auto now = (*file)->version_now();
  if (!now || *now != record.version) return std::nullopt;
  return hash.finish();
}

// A file and the digest of what was read of it; a file left out has none.
struct Compared {
  const ScanRecord* record;
  std::optional<crypto::Digest> digest;
};

// Hashes `bytes(record)` of each file in turn, in the order given: one way through the folders for all.
std::vector<Compared> hash_in_walk_order(platform::FileTree& tree, const std::vector<const ScanRecord*>& files,
                                         std::uint64_t (*bytes)(const ScanRecord&), ScanStop stop) {
  FolderPath folders(tree);
  std::vector<char> block(kHashBlockBytes);
  std::vector<Compared> compared;
  compared.reserve(files.size());
  for (const auto* record : files) {
    if (stop.requested()) break;
    compared.push_back({record, hash_file(folders, *record, bytes(*record), block, stop)});
  }
  return compared;
}

// The files whose size and digest another file shares, in walk order.
std::vector<const ScanRecord*> with_partners(const std::vector<Compared>& compared) {
  std::map<std::pair<std::uint64_t, crypto::Digest>, std::size_t> counts;
  for (const auto& c : compared) {
    if (c.digest) ++counts[{c.record->size(), *c.digest}];
  }
  std::vector<const ScanRecord*> files;
  for (const auto& c : compared) {
    if (c.digest && counts[{c.record->size(), *c.digest}] >= 2) files.push_back(c.record);
  }
  return files;
}

std::uint64_t first_look(const ScanRecord& record) { return std::min<std::uint64_t>(record.size(), kFirstLookBytes); }
std::uint64_t whole(const ScanRecord& record) { return record.size(); }

std::string size_text(std::uint64_t bytes) {
  return fixed_text(static_cast<double>(bytes) / 1'048'576.0, 1) + " MB";
}

}  // namespace

std::uint64_t ScanRecord::last_write_filetime() const { return filetime_of(version.modified_unix_ns); }

std::string ScanRecord::path() const {
  std::vector<const ScanFolder*> line;
  for (const ScanFolder* node = folder.get(); node != nullptr; node = node->parent.get()) line.push_back(node);
  std::string path = line.empty() ? std::string() : line.back()->name;
  for (auto it = line.rbegin() + (line.empty() ? 0 : 1); it != line.rend(); ++it) append_name(path, (*it)->name);
  append_name(path, name);
  return path;
}

ScanPlaces system_scan_places() { return ScanPlaces{{"/home", "/tmp", "/var/tmp"}, {"/tmp", "/var/tmp"}}; }

std::vector<ScanRecord> walk_scan_roots(platform::FileTree& tree, const ScanPlaces& places, ScanOwner owner,
                                        WalkLimits limits, ScanStop stop) {
  std::vector<ScanRecord> records;
  if (limits.files == 0) return records;
  FolderPath folders(tree);
  for (const auto& root : places.roots) {
    if (stop.requested()) return records;
    if (limits.folders == 0) continue;
    auto opened = tree.open_root(root);
    if (!opened) continue;
    std::size_t folders_taken = 1;
    std::size_t names_seen = 0;
    std::size_t others_seen = 0;
    auto root_folder = std::make_shared<const ScanFolder>(ScanFolder{
        nullptr, root.string(), (*opened)->identity(), 0, root_under_one_of(root.native(), places.temporary_folders)});
    folders.hold_root(root_folder, std::move(*opened));
    std::vector<std::shared_ptr<const ScanFolder>> stack{std::move(root_folder)};
    bool root_done = false;
    while (!stack.empty() && !root_done) {
      const auto folder = std::move(stack.back());
      stack.pop_back();
      if (stop.requested()) return records;
      platform::Folder* listing = folders.reach(folder);
      if (listing == nullptr) continue;
      while (auto name = listing->next()) {
        if (stop.requested()) return records;
        // Root's scan counts every name; a user's only the user's own, known by their attributes.
        if (!owner && names_seen == limits.names) {
          root_done = true;
          break;
        }
        auto attributes = listing->attributes(*name);
        // In a user's scan, what is not known to be the user's is someone else's.
        if (owner && (!attributes || attributes->owner != *owner)) {
          if (others_seen == limits.other_names) break;  // the rest of this folder
          ++others_seen;
          continue;
        }
        if (++names_seen > limits.names) {
          root_done = true;
          break;
        }
        if (!attributes || attributes->mount_point) continue;
        switch (attributes->kind) {
          case platform::EntryAttributes::Kind::Folder: {
            if (folders_taken >= limits.folders) break;
            ++folders_taken;
            const bool temporary = folder->temporary || names_one_of(places.temporary_folders, *folder, *name);
            stack.push_back(std::make_shared<const ScanFolder>(
                ScanFolder{folder, std::move(*name), attributes->identity, folder->depth + 1, temporary}));
            break;
          }
          case platform::EntryAttributes::Kind::File:
            records.push_back(
                {std::move(*name), attributes->version, attributes->identity, attributes->allocated_bytes, folder});
            if (records.size() >= limits.files) return records;
            break;
          case platform::EntryAttributes::Kind::Link:
          case platform::EntryAttributes::Kind::Other:
            break;
        }
      }
    }
  }
  return records;
}

DuplicateFigures find_duplicates(platform::FileTree& tree, const std::vector<ScanRecord>& records, ScanStop stop) {
  // Hard links are one file: only the first name of each is compared. All that the walk knows
  // (size, holes) is settled here, before any folder is reached.
  std::set<std::pair<std::uint64_t, std::uint64_t>> files;
  std::unordered_map<std::uint64_t, std::size_t> sizes;
  std::vector<const ScanRecord*> candidates;
  for (const auto& record : records) {
    if (record.size() < kDuplicateMinimumBytes || record.sparse()) continue;
    if (!files.emplace(record.identity.device, record.identity.inode).second) continue;
    ++sizes[record.size()];
    candidates.push_back(&record);
  }
  std::erase_if(candidates, [&sizes](const ScanRecord* record) { return sizes[record->size()] < 2; });
  // Same-size files that differ mostly differ at once: only those whose first looks agree are
  // read whole.
  const auto agreeing = with_partners(hash_in_walk_order(tree, candidates, first_look, stop));
  const auto compared = hash_in_walk_order(tree, agreeing, whole, stop);
  std::map<std::pair<std::uint64_t, crypto::Digest>, std::uint64_t> copies;
  for (const auto& c : compared) {
    if (c.digest) ++copies[{c.record->size(), *c.digest}];
  }
  DuplicateFigures figures;
  for (const auto& [key, count] : copies) {
    if (count < 2) continue;
    ++figures.groups;
    figures.bytes += (count - 1) * key.first;
  }
  return figures;
}

const ScanRecord* next_old_temp_file(const std::vector<ScanRecord>& records, std::size_t& position,
                                     std::uint64_t now_filetime, std::uint64_t threshold_seconds) {
  while (position < records.size()) {
    const ScanRecord& record = records[position++];
    if (!record.folder->temporary || excluded_file(record.name)) continue;
    const std::uint64_t written = record.last_write_filetime();
    if (written > now_filetime) continue;
    if ((now_filetime - written) / 10'000'000 < threshold_seconds) continue;
    return &record;
  }
  return nullptr;
}

OldTemporaryFigures old_temporary_figures(const std::vector<ScanRecord>& records, std::uint64_t now_filetime) {
  OldTemporaryFigures figures;
  std::set<std::pair<std::uint64_t, std::uint64_t>> counted;
  std::size_t position = 0;
  while (const auto* old = next_old_temp_file(records, position, now_filetime, kOldTemporarySeconds)) {
    if (!counted.emplace(old->identity.device, old->identity.inode).second) continue;
    ++figures.files;
    figures.bytes = add_saturating(figures.bytes, std::min(old->size(), old->allocated_bytes));
  }
  return figures;
}

std::optional<StorageScanReport> storage_scan(platform::FileTree& tree, const ScanPlaces& places, ScanOwner owner,
                                              const platform::Clock& clock, ScanStop stop) {
  const std::uint64_t now = filetime_of(clock.unix_nanoseconds());
  const auto records = walk_scan_roots(tree, places, owner, {}, stop);
  const auto duplicates = find_duplicates(tree, records, stop);
  if (stop.requested()) return std::nullopt;
  const auto old = old_temporary_figures(records, now);
  StorageScanReport report;
  report.files_scanned = records.size();
  report.duplicate_groups = duplicates.groups;
  report.duplicate_bytes = duplicates.bytes;
  report.old_temp_files = old.files;
  report.old_temp_bytes = old.bytes;
  report.summary = std::to_string(report.files_scanned) + " files checked: " +
                   std::to_string(report.duplicate_groups) + " groups of duplicates (" +
                   size_text(report.duplicate_bytes) + " could be freed), " + std::to_string(report.old_temp_files) +
                   " old temporary files (" + size_text(report.old_temp_bytes) + "). Nothing was moved or deleted.";
  return report;
}

json::Value storage_scan_json(const StorageScanReport& report) {
  auto object = json::Value::object();
  object.set("duplicate_bytes", report.duplicate_bytes);
  object.set("duplicate_groups", report.duplicate_groups);
  object.set("files_scanned", report.files_scanned);
  object.set("ok", true);
  object.set("old_temp_bytes", report.old_temp_bytes);
  object.set("old_temp_files", report.old_temp_files);
  object.set("summary", report.summary);
  return object;
}

}  // namespace kvx::storage
