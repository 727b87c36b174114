#pragma once
// Where the agent keeps its files, and how that folder is protected.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace kvx::data_folder {

// The data root: "Kestovane" in the ProgramData folder.
std::filesystem::path service_data_root(const std::filesystem::path& program_data);
inline std::filesystem::path logs_folder(const std::filesystem::path& root) { return root / "logs"; }

// The start-up step: creates and protects the root, removes links and mount points inside it,
// protects every folder and file below it and creates the logs folder. Everything it has to say
// goes to errors.log.
void prepare_data_root(const std::filesystem::path& root, const std::filesystem::path& logs);

// Refuses a path through a link, creates the folder and protects it (not its content).
Status harden_dir(const std::filesystem::path& path);

// Removes a folder with everything in it: links are removed, never followed, and a mount point
// inside is never entered (its folder then cannot be removed). A missing folder is no error.
// Errors are bare operating-system texts.
Status remove_tree(const std::filesystem::path& root);

// The walk below an already protected root; returns the removed reparse points in removal order.
Result<std::vector<std::filesystem::path>> protect_tree(const std::filesystem::path& root);

}  // namespace kvx::data_folder
