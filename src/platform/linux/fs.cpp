/*
 * Implements the platform file calls on Linux, each opening its descriptors with O_CLOEXEC.
 * DirHandle lists, inspects, removes and re-permissions entries relative to its own descriptor.
 * Other calls read the program's own files under size limits, append without leaving partial
 * lines, replace a file by writing a temporary and renaming it (with optional fsync), and take an
 * exclusive non-blocking flock. Each handle class owns one descriptor, closes it on destruction
 * and, when moved from, is left at -1.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "platform/linux/fd.h"

namespace kvx::platform {
namespace {

std::unexpected<std::string> last_error() { return fail(os_error_text(errno)); }

// A link is reported as Link first, so a link to a folder never counts as one. The mount-root bit
// is used only when stx_attributes_mask says the kernel filled it in; otherwise a mount point
// reads as Directory. Any node that is neither a link, a mount root nor a folder counts as File.
Result<NodeKind> kind_at(int dirfd, const char* name) {
  struct statx st {};
  if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &st) != 0) return last_error();
  if (S_ISLNK(st.stx_mode)) return NodeKind::Link;
  if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    return NodeKind::MountPoint;
  }
  return S_ISDIR(st.stx_mode) ? NodeKind::Directory : NodeKind::File;
}

// Extended ACLs would grant access beyond the mode bits; a node without them is fine.
Status drop_extended_acls(int dirfd, const std::string& name, bool directory) {
  // The ACL calls take a path, so the node is reached through this process's /proc entry for
  // dirfd. For example, dirfd 7 with name "log" gives /proc/self/fd/7/log, and an empty name names
  // the folder itself.
  const std::string path = "/proc/self/fd/" + std::to_string(dirfd) + (name.empty() ? "" : "/" + name);
  for (const char* attr : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (!directory && std::string_view(attr) == "system.posix_acl_default") continue;
    // A node with no ACL (ENODATA) and a file system without ACL support both count as success.
    if (lremovexattr(path.c_str(), attr) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
      return last_error();
    }
  }
  return {};
}

// The rule of what the node itself is: a folder that is a mount point (a service's state folder in
// its sandbox) takes the folder rule all the same.
Status apply_at(int dirfd, const std::string& name, const AccessRule& rule) {
  const char* target = name.empty() ? "" : name.c_str();
  const int flags = name.empty() ? AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW : AT_SYMLINK_NOFOLLOW;
  struct stat st {};
  if (::fstatat(dirfd, target, &st, flags) != 0) return last_error();
  const bool directory = S_ISDIR(st.st_mode);
  // The owner is set before the mode, because a chown can clear set-id bits that an earlier chmod
  // would have set.
  if (rule.set_owner_root && fchownat(dirfd, target, 0, 0, flags) != 0) return last_error();
  const mode_t mode = directory ? rule.directory_mode : rule.file_mode;
  if (name.empty()) {
    if (fchmod(dirfd, mode) != 0) return last_error();
  } else if (fchmodat(dirfd, target, mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return last_error();
  }
  return drop_extended_acls(dirfd, name, directory);
}

// One append: a write that fails part-way (a full disk, a file size limit) is cut off again, so
// the file keeps only whole lines and the next append does not glue onto a fragment.
Status append_whole(int fd, std::string_view bytes) {
  // The size before writing is where a failed append is cut back to. For example, a 120-byte file
  // whose 50-byte append fails after 20 bytes is truncated back to 120.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  auto written = write_all(fd, bytes);
  // The write's own error is the one to report; a failed cut leaves what the write left.
  if (!written && ::ftruncate(fd, st.st_size) != 0) return written;
  return written;
}

}  // namespace

DirHandle::DirHandle(DirHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DirHandle> DirHandle::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  return DirHandle(fd);
}

Result<std::vector<std::string>> DirHandle::list() const {
  // Lists through a fresh descriptor for the same folder: closedir closes that copy, the handle's
  // own descriptor stays open, and each call reads from the first entry.
  const int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return last_error();
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    const int saved = errno;
    ::close(copy);
    return fail(os_error_text(saved));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, and sets errno only on error, so errno is
    // cleared before each call to tell the two apart.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int saved = errno;
  closedir(dir);
  if (saved != 0) return fail(os_error_text(saved));
  return names;
}

Result<NodeKind> DirHandle::kind_of(const std::string& name) const { return kind_at(fd_, name.c_str()); }

Result<std::uint64_t> DirHandle::size_of(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return static_cast<std::uint64_t>(st.st_size);
}

Result<DirHandle> DirHandle::open_child(const std::string& name) const {
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  return DirHandle(fd);
}

Status DirHandle::remove_link(const std::string& name) const {
  if (unlinkat(fd_, name.c_str(), 0) != 0) return last_error();
  return {};
}

// Directory removes an empty folder with AT_REMOVEDIR; any other kind is unlinked.
Status DirHandle::remove_child(const std::string& name, NodeKind kind) const {
  if (unlinkat(fd_, name.c_str(), kind == NodeKind::Directory ? AT_REMOVEDIR : 0) != 0) return last_error();
  return {};
}

Status DirHandle::apply(const std::string& name, const AccessRule& rule) const { return apply_at(fd_, name, rule); }

Status DirHandle::apply_to_self(const AccessRule& rule) const { return apply_at(fd_, "", rule); }

Status create_directories(const std::filesystem::path& path) {
  // New folders are for root only, as if they inherited the protected folder's rule.
  std::filesystem::path partial;
  // Creates each prefix in turn; for a/b/c it tries a, then a/b, then a/b/c. An existing prefix
  // passes only if stat, which follows links, finds a folder there; otherwise the call fails with
  // ENOTDIR.
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return last_error();
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  }
  return {};
}

Result<NodeKind> node_kind(const std::filesystem::path& path) { return kind_at(AT_FDCWD, path.c_str()); }

// False for a link (even one to a regular file) and for any node that cannot be inspected.
bool is_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The parent is opened, following links, and the rule is applied to the last component by name, so
// a link there is not followed. An empty parent, as for a bare file name, means the current
// folder.
Status apply_access_rule(const std::filesystem::path& path, const AccessRule& rule) {
  auto parent_path = path.parent_path();
  if (parent_path.empty()) parent_path = ".";
  const int parent = ::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return last_error();
  const Fd guard(parent);
  return apply_at(parent, path.filename().string(), rule);
}

namespace {

// Reads up to `limit` bytes, or limit + 1 when the file holds more.
Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string content;
  char chunk[8192];
  // Reads at most limit + 1 bytes, since one byte past the limit is enough to show the file
  // exceeds it. For example, limit 10 stops after 11 bytes.
  while (content.size() <= limit) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit + 1 - content.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return content;
}

// A node that is not a regular file reads as EINVAL, the error read(2) gives for an object unfit
// for reading (and the machine protector's for the same check); it was opened without blocking and
// is never read.
std::string own_file_error(int error) { return os_error_text(error == kNotRegularFile ? EINVAL : error); }

Result<std::string> read_own_file(const std::filesystem::path& path, std::size_t size_limit, std::size_t read_limit) {
  auto file = open_own_file(AT_FDCWD, path.c_str(), size_limit);
  if (!file) return fail(own_file_error(file.error()));
  return read_up_to(file->fd.get(), read_limit);
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // A file over max_bytes when opened fails with EFBIG inside open_own_file; one that grew
  // afterwards reads max_bytes + 1 bytes and fails here.
  auto content = read_own_file(path, max_bytes, max_bytes);
  // The file may grow while it is read.
  if (content && content->size() > max_bytes) return fail(os_error_text(EFBIG));
  return content;
}

Result<std::string> read_file_start(const std::filesystem::path& path, std::size_t max_bytes) {
  // SIZE_MAX lets a file of any size open; the extra byte that read_up_to may return is cut off.
  auto content = read_own_file(path, SIZE_MAX, max_bytes);
  if (content && content->size() > max_bytes) content->resize(max_bytes);
  return content;
}

Status read_file_in_pieces(const std::filesystem::path& path, std::size_t max_bytes,
                           const std::function<Status(std::string_view)>& receive) {
  // The running total catches growth after opening. Pieces reach receive as they are read, so a
  // later failure leaves the receiver holding a prefix of the file; the receiver's own error is
  // returned unchanged.
  auto file = open_own_file(AT_FDCWD, path.c_str(), max_bytes);
  if (!file) return fail(own_file_error(file.error()));
  std::vector<char> piece(64 * 1024);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(file->fd.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    total += static_cast<std::size_t>(n);
    // The file may grow while it is read.
    if (total > max_bytes) return fail(os_error_text(EFBIG));
    if (auto received = receive({piece.data(), static_cast<std::size_t>(n)}); !received) return received;
  }
}

// Success is reported only after fsync, and close is checked too, because a write error can
// surface there.
Status append_durably(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  Fd file(fd);
  if (auto written = append_whole(fd, bytes); !written) return written;
  if (::fsync(fd) != 0) return last_error();
  if (file.close() != 0) return last_error();
  return {};
}

// O_TRUNC discards whatever an earlier, interrupted attempt left at the temporary path. Without
// Flush::yes the data may still be unsynced when it is renamed.
Status write_temporary_file(const std::filesystem::path& temporary, std::string_view bytes, Flush flush) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  Fd file(fd);
  if (auto written = write_all(fd, bytes); !written) return written;
  if (flush == Flush::yes && ::fsync(fd) != 0) return last_error();
  if (file.close() != 0) return last_error();
  return {};
}

Status move_over(const std::filesystem::path& temporary, const std::filesystem::path& target, Flush flush) {
  // The folder is opened before the move, so a failure after it cannot report an untouched target.
  Fd folder;
  if (flush == Flush::yes) {
    auto path = target.parent_path();
    if (path.empty()) path = ".";
    folder = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return last_error();
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) return last_error();
  // The new content is in place; a failed folder flush only loses durability, not the write.
  if (folder) (void)::fsync(folder.get());
  return {};
}

// The temporary is fully written, and synced when asked, before the rename. The folder fsync in
// move_over then makes the rename itself durable.
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                    std::string_view bytes, Flush flush) {
  if (auto written = write_temporary_file(temporary, bytes, flush); !written) return written;
  return move_over(temporary, target, flush);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  return AppendFile(fd);
}

Status AppendFile::write(std::string_view bytes) { return append_whole(fd_, bytes); }

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  return OutputFile(fd);
}

Status OutputFile::write(std::string_view bytes) {
  // A finished or moved-from file fails with EBADF instead of writing to -1.
  if (fd_ < 0) return fail(os_error_text(EBADF));
  return write_all(fd_, bytes);
}

Status OutputFile::finish(Flush flush) {
  if (fd_ < 0) return fail(os_error_text(EBADF));
  // fd_ becomes -1 before anything can fail, so a failed fsync or close still leaves the file
  // closed, and a second finish reports EBADF.
  Fd file(fd_);
  fd_ = -1;
  if (flush == Flush::yes && ::fsync(file.get()) != 0) return last_error();
  if (file.close() != 0) return last_error();
  return {};
}

Status append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = AppendFile::open(path);
  if (!file) return fail(file.error());
  return file->write(bytes);
}

}  // namespace kvx::platform

namespace kvx::platform {

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

// With LOCK_NB a lock held elsewhere fails at once instead of waiting. The lock lasts while the
// returned FileLock keeps the descriptor open; release hands the descriptor over so the guard does
// not close it.
Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return last_error();
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return last_error();
  return FileLock(fd.release());
}

}  // namespace kvx::platform
