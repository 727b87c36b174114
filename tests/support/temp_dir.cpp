/*
 * Gives tests a uniquely named temporary folder that is removed on destruction, file write and
 * read helpers, and a level-by-level removal of deep folder chains.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace kvx::test {

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = std::filesystem::temp_directory_path() / ("kvx-test-" + std::to_string(rd()) + std::to_string(rd()));
    // create_directory returns false when the name already exists, so a clash draws new random
    // numbers.
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // As a fatal gtest assertion in a void helper, a failure returns from this function only, and
  // the calling test goes on.
  ASSERT_TRUE(out.good()) << path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void remove_folder_chain(const std::filesystem::path& top, const std::string& name) {
  const auto level = top / name;
  while (std::filesystem::exists(level)) {
    const bool deeper = std::filesystem::exists(level / name);
    if (deeper) std::filesystem::rename(level / name, top / ".next");
    std::filesystem::remove_all(level);
    if (deeper) std::filesystem::rename(top / ".next", level);
  }
}

}  // namespace kvx::test
