/*
 * Owns a read-only file descriptor together with the size recorded when it was opened, and reads
 * exact byte ranges by position. Moving hands the descriptor over, so only one object ever closes
 * it.
 */
#include "platform/read_only_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/os_error.h"
#include "platform/linux/fd.h"

namespace kvx::platform {

// Setting the source's descriptor to -1 keeps its destructor from closing the descriptor that now
// belongs here.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ReadOnlyFile, ReadOnlyFile::OpenFailure> ReadOnlyFile::open(const std::filesystem::path& path) {
  auto file = open_own_file(AT_FDCWD, path.c_str(), SIZE_MAX);
  // ENOENT becomes missing; every other open failure becomes unreadable.
  if (!file) return std::unexpected(file.error() == ENOENT ? OpenFailure::missing : OpenFailure::unreadable);
  return ReadOnlyFile(file->fd.release(), file->size);
}

Status ReadOnlyFile::read_at(std::uint64_t offset, char* buffer, std::size_t length) const {
  std::size_t used = 0;
  while (used < length) {
    const ssize_t n = ::pread(fd_, buffer + used, length - used, static_cast<off_t>(offset + used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    // A zero-byte read means the file ended before offset + length, and that is reported with
    // EINVAL's text.
    if (n == 0) return fail(os_error_text(EINVAL));
    used += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kvx::platform
