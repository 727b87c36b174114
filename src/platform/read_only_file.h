#pragma once
// A regular file read at any offset without being held in memory, such as a program file or an
// update package whose appended signature is checked.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "common/result.h"

namespace kvx::platform {

class ReadOnlyFile {
 public:
  enum class OpenFailure { missing, unreadable };

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // A link at the last component is not followed and a FIFO or device in its place can neither
  // block the open nor be read (both unreadable).
  static std::expected<ReadOnlyFile, OpenFailure> open(const std::filesystem::path& path);

  // The size when opened.
  std::uint64_t size() const { return size_; }
  // Exactly `length` bytes from `offset`; a file that ends early fails.
  Status read_at(std::uint64_t offset, char* buffer, std::size_t length) const;

 private:
  ReadOnlyFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace kvx::platform
