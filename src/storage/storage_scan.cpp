#include "storage/storage_scan.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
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

std::string child_path(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string_view last_name(std::string_view path) { return path.substr(path.find_last_of('/') + 1); }

// The open folders on the way to the folder reached last, so that the next folder of a
// depth-first walk opens from its parent. At most kHeldFolders stay open, as the tree may be
// deep and descriptors are shared with the rest of the service; a folder deeper than that is
// reached from the deepest one held.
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
    std::vector<const ScanFolder*> line(target->depth + 1);
    for (const ScanFolder* node = target.get(); node != nullptr; node = node->parent.get()) line[node->depth] = node;
    while (!held_.empty() && !on_line(held_.back().node, line)) held_.pop_back();
    last_ = target;  // keeps every held node alive: they are the target's ancestors
    if (held_.empty()) {
      auto root = tree_.open_root(line[0]->path);
      if (!root || (*root)->identity() != line[0]->identity) return nullptr;
      held_.push_back({line[0], std::move(*root)});
    }
    while (held_.back().node != target.get()) {
      const ScanFolder* next = line[held_.back().node->depth + 1];
      auto folder = held_.back().folder->open_folder(std::string(last_name(next->path)), next->identity);
      if (!folder) return nullptr;
      if (held_.size() >= kHeldFolders) held_.pop_back();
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

  static bool on_line(const ScanFolder* node, const std::vector<const ScanFolder*>& line) {
    return node->depth < line.size() && line[node->depth] == node;
  }

  platform::FileTree& tree_;
  std::vector<Held> held_;
  std::shared_ptr<const ScanFolder> last_;
};

// Names and extensions that are never temporary files (system hives, databases, programs).
bool excluded_file(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string name = unicode::lower_case(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.starts_with("ntuser.dat")) return true;
  if (std::find(kExcludedNames.begin(), kExcludedNames.end(), name) != kExcludedNames.end()) return true;
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  return std::find(kExcludedExtensions.begin(), kExcludedExtensions.end(), extension) != kExcludedExtensions.end();
}

bool under_one_of(std::string_view path, const std::vector<std::filesystem::path>& folders) {
  return std::any_of(folders.begin(), folders.end(), [path](const std::filesystem::path& folder) {
    std::string prefix = folder.string();
    if (prefix.empty()) return false;
    if (prefix.back() != '/') prefix += '/';
    return path.starts_with(prefix);
  });
}

std::optional<crypto::Digest> hash_file(FolderPath& folders, const ScanRecord& record, std::vector<char>& block) {
  platform::Folder* folder = folders.reach(record.folder);
  if (folder == nullptr) return std::nullopt;
  auto file = folder->open_file(std::string(last_name(record.path)), record.identity);
  if (!file) return std::nullopt;
  crypto::Sha256 hash;
  for (;;) {
    auto got = (*file)->read(block.data(), block.size());
    if (!got) return std::nullopt;
    if (*got == 0) return hash.finish();
    hash.update(std::string_view(block.data(), *got));
  }
}

std::string size_text(std::uint64_t bytes) {
  return fixed_text(static_cast<double>(bytes) / 1'048'576.0, 1) + " MB";
}

}  // namespace

ScanPlaces system_scan_places() { return ScanPlaces{{"/home", "/tmp", "/var/tmp"}, {"/tmp", "/var/tmp"}}; }

std::vector<ScanRecord> walk_scan_roots(platform::FileTree& tree, const std::vector<std::filesystem::path>& roots,
                                        std::size_t limit) {
  std::vector<ScanRecord> records;
  if (limit == 0) return records;
  FolderPath folders(tree);
  for (const auto& root : roots) {
    auto opened = tree.open_root(root);
    if (!opened) continue;
    auto root_folder = std::make_shared<const ScanFolder>(ScanFolder{nullptr, root.string(), (*opened)->identity(), 0});
    folders.hold_root(root_folder, std::move(*opened));
    std::vector<std::shared_ptr<const ScanFolder>> stack{std::move(root_folder)};
    while (!stack.empty()) {
      const auto folder = std::move(stack.back());
      stack.pop_back();
      platform::Folder* listing = folders.reach(folder);
      if (listing == nullptr) continue;
      while (auto name = listing->next()) {
        auto attributes = listing->attributes(*name);
        if (!attributes || attributes->mount_point) continue;
        switch (attributes->kind) {
          case platform::EntryAttributes::Kind::Folder: {
            std::string path = child_path(folder->path, *name);
            if (path.size() > kLongestFolderPath) break;
            stack.push_back(std::make_shared<const ScanFolder>(
                ScanFolder{folder, std::move(path), attributes->identity, folder->depth + 1}));
            break;
          }
          case platform::EntryAttributes::Kind::File:
            records.push_back({child_path(folder->path, *name), attributes->size,
                               filetime_of(attributes->last_write_unix_ns), attributes->identity, folder});
            if (records.size() >= limit) return records;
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
  std::unordered_map<std::uint64_t, std::vector<const ScanRecord*>> by_size;
  for (const auto& record : records) {
    if (record.size >= kDuplicateMinimumBytes) by_size[record.size].push_back(&record);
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
                                     const std::vector<std::filesystem::path>& temporary_folders,
                                     std::uint64_t now_filetime, std::uint64_t threshold_seconds) {
  while (position < records.size()) {
    const ScanRecord& record = records[position++];
    if (!under_one_of(record.path, temporary_folders) || excluded_file(record.path)) continue;
    if (record.last_write_filetime > now_filetime) continue;
    if ((now_filetime - record.last_write_filetime) / 10'000'000 < threshold_seconds) continue;
    return &record;
  }
  return nullptr;
}

StorageScanReport storage_scan(platform::FileTree& tree, const ScanPlaces& places, const platform::Clock& clock) {
  const std::uint64_t now = filetime_of(clock.unix_nanoseconds());
  const auto records = walk_scan_roots(tree, places.roots);
  const auto duplicates = find_duplicates(tree, records);
  StorageScanReport report;
  report.files_scanned = records.size();
  report.duplicate_groups = duplicates.groups;
  report.duplicate_bytes = duplicates.bytes;
  std::size_t position = 0;
  while (const auto* old = next_old_temp_file(records, position, places.temporary_folders, now,
                                              kOldTemporarySeconds)) {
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
