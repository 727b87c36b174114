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

Result<platform::AccessRule> rule_of(std::string_view sddl) { return parse_sddl(sddl, kRootRuleFlags); }

// Creates, checks and protects the root itself: steps 1 to 3 of the start-up preparation.
Status protect_root(const std::filesystem::path& root) {
  if (auto created = platform::create_directories(root); !created) return fail("create dir", created.error());
  auto kind = platform::node_kind(root);
  if (!kind) return fail("stat " + root.string(), kind.error());
  if (*kind == NodeKind::Link) return fail("data root " + root.string() + " is a reparse point");
  return apply_sddl(root, kRootFolderRule, kRootRuleFlags);
}

}  // namespace

std::filesystem::path service_data_root(const std::optional<std::string>& program_data) {
  return std::filesystem::path(program_data ? *program_data : ".") / "Kestovane";
}

Result<std::vector<std::filesystem::path>> protect_tree(const std::filesystem::path& root) {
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
  auto root_dir = std::make_shared<platform::DirHandle>(std::move(*root_handle));
  std::vector<std::filesystem::path> removed;
  std::vector<Pending> stack;
  stack.push_back({root, nullptr, {}});
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    std::shared_ptr<platform::DirHandle> handle = root_dir;
    if (folder.parent) {
      auto opened = folder.parent->open_child(folder.name);
      if (!opened) return list_error(folder.path, opened.error());
      handle = std::make_shared<platform::DirHandle>(std::move(*opened));
    }
    folder.parent.reset();
    auto names = handle->list();
    if (!names) return list_error(folder.path, names.error());
    for (const auto& name : *names) {
      const auto path = folder.path / name;
      auto kind = handle->kind_of(name);
      if (!kind) return fail("stat " + path.string(), kind.error());
      if (*kind == NodeKind::MountPoint) continue;
      if (*kind == NodeKind::Link) {
        if (auto gone = handle->remove_link(name); !gone) {
          return fail("unlink reparse point " + path.string(), gone.error());
        }
        removed.push_back(path);
        continue;
      }
      const auto& rule = *kind == NodeKind::Directory ? *folder_rule : *file_rule;
      if (auto applied = handle->apply(name, *kind, rule); !applied) {
        return fail("set ACL on " + path.string(), applied.error());
      }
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
