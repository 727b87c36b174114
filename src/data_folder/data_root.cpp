/*
 * Prepares and protects the agent's data folder, and removes folder trees without following links.
 * At start-up, prepare_data_root creates and checks the root and applies the root folder rule.
 * protect_tree then walks everything below through directory handles, applying the file or folder
 * rule to each entry and removing links, and failures and removed paths go to errors.log.
 * remove_tree empties folders depth first through handles opened from their parents, and
 * harden_dir protects a single folder after checking its path for links. parse_sddl turns the
 * descriptor texts into rules.
 */
#include "data_folder/data_root.h"

#include <memory>
#include <string>
#include <utility>

#include "data_folder/access_rules.h"
#include "data_folder/log_files.h"
#include "platform/fs.h"

namespace kvx::data_folder {
namespace {

using platform::NodeKind;

std::unexpected<std::string> list_error(const std::filesystem::path& path, const std::string& cause) {
  return fail("list " + path.string(), cause);
}

// kRootRuleFlags includes the owner bit 0x1, so a root text naming an owner yields a rule that
// sets the owner.
Result<platform::AccessRule> rule_of(std::string_view sddl) { return parse_sddl(sddl, kRootRuleFlags); }

// Creates, checks and protects the root itself: steps 1 to 3 of the start-up preparation.
Status protect_root(const std::filesystem::path& root) {
  // A root that turns out to be a link is refused before any rule is set on it.
  if (auto created = platform::create_directories(root); !created) return fail("create dir", created.error());
  auto kind = platform::node_kind(root);
  if (!kind) return fail("stat " + root.string(), kind.error());
  if (*kind == NodeKind::Link) return fail("data root " + root.string() + " is a reparse point");
  return apply_sddl(root, kRootFolderRule, kRootRuleFlags);
}

// Folders deeper than this are not removed; the data folder's own layout is a few levels deep.
constexpr int kMaxRemovalDepth = 256;

// Each directory is emptied recursively and then removed through its parent's handle. A mount
// point is skipped and left in place, so the folder holding it is not emptied. Nesting beyond 256
// stops with an error instead of recursing further, and the first error ends the removal with
// everything already removed gone.
Status remove_contents(const platform::DirHandle& folder, int depth) {
  if (depth > kMaxRemovalDepth) return fail("folder nesting too deep");
  auto names = folder.list();
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    auto kind = folder.kind_of(name);
    if (!kind) return fail(kind.error());
    if (*kind == NodeKind::MountPoint) continue;
    if (*kind == NodeKind::Directory) {
      auto child = folder.open_child(name);
      if (!child) return fail(child.error());
      if (auto emptied = remove_contents(*child, depth + 1); !emptied) return emptied;
    }
    if (auto removed = folder.remove_child(name, *kind); !removed) return removed;
  }
  return {};
}

}  // namespace

Status remove_tree(const std::filesystem::path& root) {
  std::error_code error;
  // symlink_status does not follow a link, so a dangling link still counts as present and gets
  // removed; only a path that does not exist at all returns success at once.
  if (std::filesystem::symlink_status(root, error).type() == std::filesystem::file_type::not_found) return {};
  // A bare name such as "data" has an empty parent path, so its parent is opened as ".".
  auto parent = platform::DirHandle::open(root.parent_path().empty() ? "." : root.parent_path());
  if (!parent) return fail(parent.error());
  const std::string name = root.filename().string();
  auto kind = parent->kind_of(name);
  if (!kind) return fail(kind.error());
  // The folder itself being a mount point is an error, unlike a mount point found inside it, which
  // is skipped.
  if (*kind == NodeKind::MountPoint) return fail("the folder is a mount point");
  if (*kind == NodeKind::Directory) {
    auto folder = parent->open_child(name);
    if (!folder) return fail(folder.error());
    if (auto emptied = remove_contents(*folder, 0); !emptied) return emptied;
  }
  return parent->remove_child(name, *kind);
}

std::filesystem::path service_data_root(const std::filesystem::path& program_data) {
  return program_data / "Kestovane";
}

Result<std::vector<std::filesystem::path>> protect_tree(const std::filesystem::path& root) {
  // Both rules are parsed once, before the walk; if either fails, the walk stops with "security
  // descriptor" before anything is touched.
  auto folder_rule = rule_of(kRootFolderRule);
  auto file_rule = rule_of(kRootFileRule);
  if (!folder_rule || !file_rule) return fail("security descriptor");

  auto root_handle = platform::DirHandle::open(root);
  if (!root_handle) return list_error(root, root_handle.error());

  // A pushed folder is opened only when it is taken, through its parent's handle, so the walk
  // holds handles along its path rather than one per waiting folder.
  struct Pending {
    std::filesystem::path path;
    std::shared_ptr<platform::DirHandle> parent;  // empty for the root
    std::string name;
  };
  // The root handle is shared so that the root's children can keep it alive as their parent.
  auto root_dir = std::make_shared<platform::DirHandle>(std::move(*root_handle));
  std::vector<std::filesystem::path> removed;
  std::vector<Pending> stack;
  stack.push_back({root, nullptr, {}});
  while (!stack.empty()) {
    // Taking from the back makes the walk depth first: the folder pushed last is opened next. Any
    // failure returns at once, and rules already applied and links already removed stay as they
    // are.
    Pending folder = std::move(stack.back());
    stack.pop_back();
    std::shared_ptr<platform::DirHandle> handle = root_dir;
    if (folder.parent) {
      auto opened = folder.parent->open_child(folder.name);
      if (!opened) return list_error(folder.path, opened.error());
      handle = std::make_shared<platform::DirHandle>(std::move(*opened));
    }
    // Dropping the pointer right after the open releases this folder's hold on its parent, so a
    // parent handle closes once its last waiting child has been opened.
    folder.parent.reset();
    auto names = handle->list();
    if (!names) return list_error(folder.path, names.error());
    for (const auto& name : *names) {
      const auto path = folder.path / name;
      auto kind = handle->kind_of(name);
      if (!kind) return fail("stat " + path.string(), kind.error());
      // A link is removed and recorded instead of getting a rule, so the walk never passes through
      // one.
      if (*kind == NodeKind::Link) {
        if (auto gone = handle->remove_link(name); !gone) {
          return fail("unlink reparse point " + path.string(), gone.error());
        }
        removed.push_back(path);
        continue;
      }
      // A mount point is not walked into, but it gets its rule: a folder's when it is one.
      const auto& rule = *kind == NodeKind::File ? *file_rule : *folder_rule;
      if (auto applied = handle->apply(name, rule); !applied) {
        return fail("set ACL on " + path.string(), applied.error());
      }
      // Each pushed directory carries this folder's handle, which keeps the handle open until that
      // child is taken.
      if (*kind == NodeKind::Directory) stack.push_back({path, handle, name});
    }
  }
  return removed;
}

void prepare_data_root(const std::filesystem::path& root, const std::filesystem::path& logs) {
  Result<std::vector<std::filesystem::path>> outcome;
  if (auto protected_root = protect_root(root); protected_root) {
    outcome = protect_tree(root);
  } else {
    outcome = fail(protected_root.error());
  }
  (void)platform::create_directories(logs);
  if (!outcome) {
    append_error_log(logs, "data directory ACL: " + outcome.error());
    return;
  }
  for (const auto& path : *outcome) append_error_log(logs, "data directory: removed reparse point " + path.string());
}

// Every component from the path upward is checked: for "a/b/c" that is a/b/c, a/b and a, and then
// the empty parent ends the loop. An absolute root is its own parent, which the break catches. A
// component whose kind cannot be read is passed over. The hardened flags lack the owner bit, so
// only the protected list is set.
Status harden_dir(const std::filesystem::path& path) {
  for (auto part = path; !part.empty(); part = part.parent_path()) {
    auto kind = platform::node_kind(part);
    if (kind && *kind == NodeKind::Link) {
      return fail("device directory contains a reparse point: " + part.string());
    }
    if (part == part.parent_path()) break;
  }
  if (auto created = platform::create_directories(path); !created) return fail("create dir", created.error());
  return apply_sddl(path, kHardenedFolderRule, kHardenedRuleFlags);
}

}  // namespace kvx::data_folder
