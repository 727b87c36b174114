#include "storage/storage_scan.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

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
// depth-first walk opens from its parent. At most kHeldFolders stay open, as the tree may be
// deep and descriptors are shared with the rest of the service: the root and the deepest ones,
// so that a walk going on among siblings deep down never goes back to the root.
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
      if (held_.size() >= kHeldFolders) held_.erase(held_.begin() + 1);
      held_.push_back({next, std::move(*folder)});
    }
    return held_.back().folder.get();
  }

 private:
  static constexpr std::size_t kHeldFolders = 64;

  struct Held {
    const ScanFolder* node;
    std::unique_ptr<platform::Folder> folder;
  };

  // Held are a root and, after it, folders of one line at consecutive depths.
  std::optional<std::size_t> held_index(const ScanFolder* node) const {
    if (held_.empty()) return std::nullopt;
    if (held_[0].node == node) return 0;
    if (held_.size() < 2 || node->depth < held_[1].node->depth) return std::nullopt;
    const std::size_t at = 1 + node->depth - held_[1].node->depth;
    if (at < held_.size() && held_[at].node == node) return at;
    return std::nullopt;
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

// Exactly the size the walk recorded, from a descriptor that shows that size, fully allocated
// and in extents of its own: a file that grows, shrinks or has holes meanwhile is not followed,
// and a reflinked copy costs a look at its first extents, never a read.
std::optional<crypto::Digest> hash_file(FolderPath& folders, const ScanRecord& record, std::vector<char>& block) {
  platform::Folder* folder = folders.reach(record.folder);
  if (folder == nullptr) return std::nullopt;
  auto file = folder->open_file(record.name, record.identity);
  if (!file) return std::nullopt;
  if ((*file)->size() != record.size || (*file)->allocated_bytes() < record.size) return std::nullopt;
  const auto extents = (*file)->extent_sharing(record.size / kBytesPerExtent);
  if (!extents || *extents != platform::ExtentSharing::own) return std::nullopt;
  crypto::Sha256 hash;
  for (std::uint64_t left = record.size; left > 0;) {
    auto got = (*file)->read(block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size())));
    if (!got || *got == 0) return std::nullopt;
    hash.update(std::string_view(block.data(), *got));
    left -= *got;
  }
  return hash.finish();
}

std::string size_text(std::uint64_t bytes) {
  return fixed_text(static_cast<double>(bytes) / 1'048'576.0, 1) + " MB";
}

}  // namespace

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
                                        WalkLimits limits) {
  std::vector<ScanRecord> records;
  if (limits.files == 0) return records;
  FolderPath folders(tree);
  std::size_t folders_taken = 0;
  std::size_t names_seen = 0;
  for (const auto& root : places.roots) {
    if (folders_taken >= limits.folders) break;
    auto opened = tree.open_root(root);
    if (!opened) continue;
    ++folders_taken;
    auto root_folder = std::make_shared<const ScanFolder>(ScanFolder{
        nullptr, root.string(), (*opened)->identity(), 0, root_under_one_of(root.native(), places.temporary_folders)});
    folders.hold_root(root_folder, std::move(*opened));
    std::vector<std::shared_ptr<const ScanFolder>> stack{std::move(root_folder)};
    while (!stack.empty()) {
      const auto folder = std::move(stack.back());
      stack.pop_back();
      platform::Folder* listing = folders.reach(folder);
      if (listing == nullptr) continue;
      while (auto name = listing->next()) {
        if (++names_seen > limits.names) return records;
        auto attributes = listing->attributes(*name);
        if (!attributes || attributes->mount_point) continue;
        if (owner && attributes->owner != *owner) continue;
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
            records.push_back({std::move(*name), attributes->size, filetime_of(attributes->last_write_unix_ns),
                               attributes->identity, attributes->allocated_bytes < attributes->size, folder});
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

DuplicateFigures find_duplicates(platform::FileTree& tree, const std::vector<ScanRecord>& records) {
  // Hard links are one file: only the first name of each is compared.
  std::set<std::pair<std::uint64_t, std::uint64_t>> files;
  std::unordered_map<std::uint64_t, std::vector<const ScanRecord*>> by_size;
  for (const auto& record : records) {
    if (record.size < kDuplicateMinimumBytes || record.sparse) continue;
    if (!files.emplace(record.identity.device, record.identity.inode).second) continue;
    by_size[record.size].push_back(&record);
  }
  DuplicateFigures figures;
  FolderPath folders(tree);
  std::vector<char> block(kHashBlockBytes);
  for (const auto& [size, group] : by_size) {
    if (group.size() < 2) continue;
    std::map<crypto::Digest, std::uint64_t> copies;
    for (const auto* record : group) {
      if (auto digest = hash_file(folders, *record, block)) ++copies[*digest];
    }
    for (const auto& [digest, count] : copies) {
      if (count < 2) continue;
      ++figures.groups;
      figures.bytes += (count - 1) * size;
    }
  }
  return figures;
}

const ScanRecord* next_old_temp_file(const std::vector<ScanRecord>& records, std::size_t& position,
                                     std::uint64_t now_filetime, std::uint64_t threshold_seconds) {
  while (position < records.size()) {
    const ScanRecord& record = records[position++];
    if (!record.folder->temporary || excluded_file(record.name)) continue;
    if (record.last_write_filetime > now_filetime) continue;
    if ((now_filetime - record.last_write_filetime) / 10'000'000 < threshold_seconds) continue;
    return &record;
  }
  return nullptr;
}

StorageScanReport storage_scan(platform::FileTree& tree, const ScanPlaces& places, ScanOwner owner,
                               const platform::Clock& clock) {
  const std::uint64_t now = filetime_of(clock.unix_nanoseconds());
  const auto records = walk_scan_roots(tree, places, owner);
  const auto duplicates = find_duplicates(tree, records);
  StorageScanReport report;
  report.files_scanned = records.size();
  report.duplicate_groups = duplicates.groups;
  report.duplicate_bytes = duplicates.bytes;
  std::size_t position = 0;
  while (const auto* old = next_old_temp_file(records, position, now, kOldTemporarySeconds)) {
    ++report.old_temp_files;
    report.old_temp_bytes += old->size;
  }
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
