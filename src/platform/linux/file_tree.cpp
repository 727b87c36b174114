#include "platform/linux/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>

#include "common/os_error.h"
#include "platform/linux/fd.h"

namespace kvx::platform::os {
namespace {

constexpr unsigned kStatxFields =
    STATX_TYPE | STATX_INO | STATX_UID | STATX_SIZE | STATX_BLOCKS | STATX_MTIME | STATX_CTIME;

std::unexpected<std::string> last_error() { return fail(os_error_text(errno)); }

// Nanoseconds since 1970, held at the ends of the 64-bit range: a file may be dated before 1678
// or after 2262.
std::int64_t unix_ns(const struct statx_timestamp& time) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(time.tv_sec, kPerSecond, &ns) || __builtin_add_overflow(ns, time.tv_nsec, &ns)) {
    return time.tv_sec < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return ns;
}

struct NodeStatus {
  mode_t type = 0;  // the S_IFMT bits
  NodeIdentity identity;
  std::uint32_t owner = 0;
  FileVersion version;
  std::uint64_t allocated_bytes = 0;
};

NodeStatus status_of(const struct statx& sx) {
  NodeStatus status;
  status.type = sx.stx_mode & S_IFMT;
  status.identity = NodeIdentity{static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), sx.stx_ino};
  status.owner = sx.stx_uid;
  status.version = FileVersion{sx.stx_size, unix_ns(sx.stx_mtime), unix_ns(sx.stx_ctime)};
  status.allocated_bytes = sx.stx_blocks * 512;
  return status;
}

// Of a descriptor, which may be a path descriptor: what it names, never what a link there leads to.
Result<NodeStatus> status_of_open(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kStatxFields, &sx) != 0) return last_error();
  return status_of(sx);
}

// The entry `name` of the folder open as dirfd as a path descriptor, which opens nothing: a link
// is not followed, and a mount on the entry fails with EXDEV before anything reaches the file
// system mounted there. A call that reaches it cannot be interrupted, not even by SIGKILL, and
// its daemon (FUSE, a network share) may never answer.
Fd node_at(int dirfd, const char* name) {
  struct open_how how {};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_XDEV;
  return Fd(static_cast<int>(::syscall(SYS_openat2, dirfd, name, &how, sizeof how)));
}

EntryAttributes::Kind kind_of(mode_t type) {
  if (type == S_IFDIR) return EntryAttributes::Kind::Folder;
  if (type == S_IFREG) return EntryAttributes::Kind::File;
  if (type == S_IFLNK) return EntryAttributes::Kind::Link;
  return EntryAttributes::Kind::Other;
}

// One component: what readdir can return, so nothing that walks elsewhere.
bool entry_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Reading leaves the access time alone where the caller may (the owner, or root). A FIFO cannot
// block the open nor a terminal become ours; links are followed only where the caller asks (a
// scan root).
Fd open_quietly(int dirfd, const char* name, int flags) {
  const int safe = flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Fd fd(::openat(dirfd, name, safe | O_NOATIME));
  if (!fd && errno == EPERM) fd = Fd(::openat(dirfd, name, safe));
  return fd;
}

// Extents asked for per call: a shared one is usually the first, and every extent returned costs
// the file system a look at who else refers to it.
constexpr std::uint32_t kExtentBatch = 16;

// Asked in batches from the start, up to the first shared extent. Not synced first: data not yet
// written out has no extents to share, and a user's writes are not the scan's to flush.
Result<ExtentSharing> extent_sharing_of(int fd, std::uint64_t size, std::uint64_t max_extents) {
  alignas(struct fiemap) std::array<std::byte, sizeof(struct fiemap) + kExtentBatch * sizeof(struct fiemap_extent)>
      buffer{};
  auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
  std::uint64_t looked_at = 0;
  for (std::uint64_t start = 0; start < size;) {
    if (looked_at >= max_extents) return ExtentSharing::too_many;
    *map = {};
    map->fm_start = start;
    map->fm_length = size - start;
    map->fm_extent_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(kExtentBatch, max_extents - looked_at));
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      if (errno == EOPNOTSUPP) return ExtentSharing::own;  // tmpfs and the like: no extents at all
      return last_error();
    }
    const std::uint32_t mapped = std::min(map->fm_mapped_extents, map->fm_extent_count);
    if (mapped == 0) return ExtentSharing::own;  // only a hole is left
    for (std::uint32_t i = 0; i < mapped; ++i) {
      if ((map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) != 0) return ExtentSharing::shared;
    }
    const struct fiemap_extent& last = map->fm_extents[mapped - 1];
    if ((last.fe_flags & FIEMAP_EXTENT_LAST) != 0) return ExtentSharing::own;
    looked_at += mapped;
    start = last.fe_logical + last.fe_length;
  }
  return ExtentSharing::own;
}

class FdBlocks final : public FileBlocks {
 public:
  FdBlocks(Fd fd, const NodeStatus& opened) : fd_(std::move(fd)), opened_(opened) {}
  std::uint64_t size() const override { return opened_.version.size; }
  std::uint64_t allocated_bytes() const override { return opened_.allocated_bytes; }
  Result<ExtentSharing> extent_sharing(std::uint64_t max_extents) override {
    return extent_sharing_of(fd_.get(), opened_.version.size, max_extents);
  }
  // Advice: a descriptor whose read-ahead cannot be turned off still reads.
  void no_read_ahead() override { (void)::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_RANDOM); }
  Result<std::size_t> read(char* buffer, std::size_t max) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, max);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return last_error();
    }
  }
  Result<FileVersion> version_now() override {
    auto now = status_of_open(fd_.get());
    if (!now) return fail(now.error());
    return now->version;
  }

 private:
  Fd fd_;
  NodeStatus opened_;
};

class DirFolder final : public Folder {
 public:
  DirFolder(DIR* dir, NodeIdentity self) : dir_(dir), self_(self) {}
  ~DirFolder() override { closedir(dir_); }

  // Takes the descriptor of an open folder.
  static Result<std::unique_ptr<Folder>> adopt(Fd fd, NodeIdentity self) {
    DIR* dir = fdopendir(fd.get());
    if (dir == nullptr) return last_error();
    fd.release();
    return std::make_unique<DirFolder>(dir, self);
  }

  NodeIdentity identity() const override { return self_; }

  std::optional<std::string> next() override {
    for (;;) {
      const dirent* entry = readdir(dir_);
      if (entry == nullptr) return std::nullopt;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      return std::string(name);
    }
  }

  Result<EntryAttributes> attributes(const std::string& name) override {
    if (!entry_name(name)) return fail("not an entry name");
    EntryAttributes attributes;
    const Fd node = node_at(dirfd(dir_), name.c_str());
    if (!node && errno == EXDEV) {
      attributes.mount_point = true;
      return attributes;
    }
    if (!node) return last_error();
    auto status = status_of_open(node.get());
    if (!status) return fail(status.error());
    attributes.kind = kind_of(status->type);
    attributes.identity = status->identity;
    attributes.owner = status->owner;
    attributes.version = status->version;
    attributes.allocated_bytes = status->allocated_bytes;
    return attributes;
  }

  Result<std::unique_ptr<Folder>> open_folder(const std::string& name, NodeIdentity expected) override {
    auto opened = open_entry(name, expected, S_IFDIR, O_RDONLY | O_DIRECTORY);
    if (!opened) return fail(opened.error());
    return adopt(std::move(opened->first), opened->second.identity);
  }

  Result<std::unique_ptr<FileBlocks>> open_file(const std::string& name, NodeIdentity expected) override {
    auto opened = open_entry(name, expected, S_IFREG, O_RDONLY);
    if (!opened) return fail(opened.error());
    // What is read is what the descriptor shows: its size and allocation are taken from it.
    auto reading = status_of_open(opened->first.get());
    if (!reading) return fail(reading.error());
    if (auto checked = check(*reading, expected, S_IFREG); !checked) return fail(checked.error());
    return std::make_unique<FdBlocks>(std::move(opened->first), *reading);
  }

 private:
  static Status check(const NodeStatus& status, NodeIdentity expected, mode_t type) {
    if (status.type != type || status.identity != expected) return fail("not the node that was listed");
    return {};
  }

  // Checked on a path descriptor, which opens nothing and is on this folder's mount: only the node
  // so checked is then opened for reading, so a name swapped in between never opens a device.
  Result<std::pair<Fd, NodeStatus>> open_entry(const std::string& name, NodeIdentity expected, mode_t type,
                                               int flags) const {
    if (!entry_name(name)) return fail("not an entry name");
    Fd path = node_at(dirfd(dir_), name.c_str());
    if (!path && errno == EXDEV) return fail("on another mount");
    if (!path) return last_error();
    auto status = status_of_open(path.get());
    if (!status) return fail(status.error());
    if (auto checked = check(*status, expected, type); !checked) return fail(checked.error());
    Fd fd = type == S_IFDIR ? open_quietly(path.get(), ".", flags)
                            : open_quietly(AT_FDCWD, ("/proc/self/fd/" + std::to_string(path.get())).c_str(), flags);
    if (!fd) return last_error();
    return std::pair{std::move(fd), *status};
  }

  DIR* dir_;
  NodeIdentity self_;
};

class LinuxFileTree final : public FileTree {
 public:
  Result<std::unique_ptr<Folder>> open_root(const std::filesystem::path& path) override {
    Fd fd = open_quietly(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
    if (!fd) return last_error();
    auto self = status_of_open(fd.get());
    if (!self) return fail(self.error());
    return DirFolder::adopt(std::move(fd), self->identity);
  }
};

}  // namespace

std::unique_ptr<FileTree> make_file_tree() { return std::make_unique<LinuxFileTree>(); }

}  // namespace kvx::platform::os
