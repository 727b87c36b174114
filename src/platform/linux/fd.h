#pragma once
// Owned file descriptor and whole-buffer writes, shared by the Linux layer.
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

// Reads a whole file (for /proc and /sys files, which report no size) into a reused buffer,
// returning false and setting errno on failure.
bool read_file_into(const char* path, std::string& buffer);

}  // namespace kvx::platform
