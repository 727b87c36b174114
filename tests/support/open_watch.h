#pragma once
// Which watched nodes something opened since the watch began, so that a test can show that a node
// was refused without being opened.
#include <filesystem>
#include <map>
#include <vector>

namespace kvx::test {

class OpenWatch {
 public:
  OpenWatch();
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // The node itself, not what a link there points to; for a folder, also everything in it.
  void add(const std::filesystem::path& path);
  // What was opened since the watch began or the last call, in order, as watched path or watched
  // folder joined with the entry's name.
  std::vector<std::filesystem::path> opened();

 private:
  int fd_;
  std::map<int, std::filesystem::path> watches_;
};

}  // namespace kvx::test
