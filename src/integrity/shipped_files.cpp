#include "integrity/shipped_files.h"

#include <algorithm>
#include <string>
#include <vector>

#include "build_settings/build_settings.h"
#include "common/text.h"
#include "data_folder/log_files.h"
#include "integrity/file_signature.h"
#include "platform/fs.h"

namespace kvx::integrity {
namespace {

namespace fs = std::filesystem;

bool is_shipped_program(std::string_view name) {
  return std::ranges::any_of(kShippedPrograms, [&](std::string_view program) { return program == name; });
}

// Shared libraries by the loader's own naming (case as written), and anything executable.
bool is_program_file(const fs::path& path, std::string_view name) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  constexpr auto executable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return name.ends_with(".so") || name.find(".so.") != std::string_view::npos ||
         (status.permissions() & executable) != fs::perms::none;
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// Each library and executable of a folder listing (the programs apart in the program folder) with
// a valid signature of any organization; how many were verified. In the engine's folder a link is
// refused: the loader would follow it to a file nobody checked.
Result<std::size_t> check_libraries(const std::vector<std::string>& names, const fs::path& folder,
                                    bool program_folder) {
  std::size_t verified = 0;
  for (const auto& name : names) {
    if (!program_folder && is_link(folder / name)) {
      return fail(status_text(folder / name, SignatureStatus::no_signature));
    }
    if (!is_valid_utf8(name) || (program_folder && is_shipped_program(name)) || !is_program_file(folder / name, name)) {
      continue;
    }
    if (auto organization = signer_organization(folder / name); !organization) return fail(organization.error());
    ++verified;
  }
  return verified;
}

}  // namespace

Result<std::size_t> check_shipped_binaries(const Result<fs::path>& running_program, std::string_view expected) {
  if (!running_program) return fail(running_program.error());
  const fs::path folder = running_program->parent_path();

  for (const std::string name : kShippedPrograms) {
    auto organization = signer_organization(folder / name);
    if (!organization) return fail(organization.error());
    if (!signer_matches(*organization, expected)) {
      return fail(name + ": signed by " + *organization + ", not " + std::string(expected));
    }
  }

  auto handle = platform::DirHandle::open(folder);
  if (!handle) return fail(folder.string(), handle.error());
  auto names = handle->list();
  if (!names) return fail(names.error());
  auto verified = check_libraries(*names, folder, true);
  if (!verified) return verified;

  // The engine's folder. The package installs a real folder, so a link in its place fails: it is
  // not followed.
  if (std::ranges::find(*names, kEngineFolder) != names->end()) {
    const fs::path engine_folder = folder / kEngineFolder;
    auto engine = handle->open_child(std::string(kEngineFolder));
    if (!engine) return fail(engine_folder.string(), engine.error());
    auto engine_names = engine->list();
    if (!engine_names) return fail(engine_names.error());
    auto engine_verified = check_libraries(*engine_names, engine_folder, false);
    if (!engine_verified) return engine_verified;
    *verified += *engine_verified;
  }
  return std::size(kShippedPrograms) + *verified;
}

Status shipped_files_step(const Result<fs::path>& running_program, const fs::path& logs, const platform::Clock& clock) {
  const auto checked = check_shipped_binaries(running_program, build_settings::signer_organization());
  if (!checked) {
    data_folder::append_error_log(logs, "integrity check failed, safe mode (neural model off): " + checked.error());
    return fail(checked.error());
  }
  data_folder::append_log_line(logs, "uplink.log",
                               data_folder::timed_text(clock, "integrity ok (" + std::to_string(*checked) + " binaries)"));
  return {};
}

}  // namespace kvx::integrity
