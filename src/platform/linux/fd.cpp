/*
 * Implements the owned descriptor's move and close, plus read and write loops that retry EINTR
 * until every byte has moved or a real failure is reported. open_own_file opens without following
 * a last-component link and without blocking, then uses fstat to check type and size before
 * anything is read. read_file_into grows a caller's buffer 4096 bytes at a time, for files that
 * report no size.
 */
#include "platform/linux/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace kvx::platform {

// The self check stops a self-move from closing the descriptor it is about to keep; otherwise the
// held descriptor is closed first so it does not leak.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  // Reset even when close fails, so the destructor never closes the same number a second time.
  fd_ = -1;
  return rc;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<OwnFile, int> open_own_file(int dirfd, const char* name, std::size_t max_bytes) {
  Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegularFile);
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::unexpected(EFBIG);
  return OwnFile{std::move(fd), static_cast<std::size_t>(st.st_size)};
}

std::expected<void, int> read_exactly(int fd, void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t used = 0;
  while (used < size) {
    const ssize_t n = ::read(fd, bytes + used, size - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EINVAL);
    used += static_cast<std::size_t>(n);
  }
  return {};
}

bool read_file_into(const char* path, std::string& buffer) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Fd file(fd);
  buffer.clear();
  std::size_t used = 0;
  for (;;) {
    if (buffer.size() < used + 4096) buffer.resize(used + 4096);
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      buffer.clear();
      errno = saved;
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  buffer.resize(used);
  return true;
}

}  // namespace kvx::platform
