#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace kvx::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a file, creating its folders.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// Removes the chain of folders `name` below `top` (top/name/name/...) with what each level holds
// beside its next one, one level at a time from the top: each level's next folder is moved up
// beside it first, so only short paths are removed. A deep tree removed by its whole paths takes
// many seconds.
void remove_folder_chain(const std::filesystem::path& top, const std::string& name);

}  // namespace kvx::test
