#include "outbox/outbox.h"

#include <initializer_list>
#include <string>
#include <system_error>

#include "common/os_error.h"
#include "data_folder/data_root.h"
#include "data_folder/log_files.h"
#include "platform/fs.h"

namespace kvx::outbox {
namespace {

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
    for (auto wanted : extensions) match = match || extension == wanted;
    if (!match) continue;
    if (!platform::is_regular_file(folder / name)) {
      (void)data_folder::append_error_log(data_folder::logs_folder(folder.parent_path()),
                                          "outbox entry left in place, not a regular file: " + name);
      continue;
    }
    if (auto removed = delete_file(folder / name); !removed) return fail(removed.error());
    ++deleted;
  }
  return deleted;
}

}  // namespace

std::string_view file_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

Result<Outbox> open_outbox(const std::filesystem::path& data_root) {
  Outbox outbox{data_root / "outbox"};
  if (auto made = platform::create_directories(outbox.folder); !made) return fail(made.error());
  if (auto cleaned = delete_by_extension(outbox.folder, {"tmp"}); !cleaned) return fail(cleaned.error());
  return outbox;
}

Result<std::size_t> purge_outbox(Outbox& outbox) {
  auto deleted = delete_by_extension(outbox.folder, {"tmp", "batch"});
  if (!deleted) return deleted;
  outbox.failure_count = 0;
  return deleted;
}

}  // namespace kvx::outbox
