#pragma once
// Owned file descriptor and whole-buffer writes, shared by the Linux layer.
#include <cstddef>
#include <expected>
#include <string_view>

#include "common/result.h"

namespace kvx::platform {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Returns the close result; a closed Fd closes nothing.
  int close();
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Writes every byte, repeating interrupted writes; a write that accepts nothing fails.
Status write_all(int fd, std::string_view bytes);

// One of the agent's own files, open for reading, and its size when opened.
struct OwnFile {
  Fd fd;
  std::size_t size = 0;
};
// The failure of open_own_file when the node is not a regular file (errno values are positive).
inline constexpr int kNotRegularFile = -1;
// Opens one of the agent's own files (relative to dirfd, or AT_FDCWD): a link at the last component
// is not followed, a FIFO or device in its place can neither block the open nor be read, and a file
// larger than max_bytes is refused (EFBIG). Fails with an errno value or kNotRegularFile.
std::expected<OwnFile, int> open_own_file(int dirfd, const char* name, std::size_t max_bytes);
// Reads exactly size bytes, repeating interrupted reads; fails with an errno value (EINVAL when
// the file ends early).
std::expected<void, int> read_exactly(int fd, void* buffer, std::size_t size);

// Reads a whole file (for /proc and /sys files, which report no size) into a reused buffer,
// returning false and setting errno on failure.
bool read_file_into(const char* path, std::string& buffer);

}  // namespace kvx::platform
