#include "platform/linux/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"
#include "platform/linux/fd.h"

namespace kvx::platform::os {
namespace {

std::unexpected<std::string> last_error() { return fail(os_error_text(errno)); }

NodeIdentity identity_of(const struct stat& st) {
  return NodeIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

EntryAttributes::Kind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryAttributes::Kind::Folder;
  if (S_ISREG(mode)) return EntryAttributes::Kind::File;
  if (S_ISLNK(mode)) return EntryAttributes::Kind::Link;
  return EntryAttributes::Kind::Other;
}

class DirListing final : public FolderListing {
 public:
  explicit DirListing(DIR* dir) : dir_(dir) {}
  ~DirListing() override { closedir(dir_); }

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
    struct stat st {};
    if (::fstatat(dirfd(dir_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) return last_error();
    EntryAttributes attributes;
    attributes.kind = kind_of(st.st_mode);
    attributes.identity = identity_of(st);
    attributes.size = static_cast<std::uint64_t>(st.st_size);
    attributes.last_write_unix_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return attributes;
  }

 private:
  DIR* dir_;
};

class FdBlocks final : public FileBlocks {
 public:
  explicit FdBlocks(Fd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read(char* buffer, std::size_t max) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, max);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return last_error();
    }
  }

 private:
  Fd fd_;
};

// Opens without following a link at the last component and checks what was opened; a link
// further up the path is caught by the identity check. Only a root, which has no identity yet,
// is opened as the system names it.
Result<Fd> open_checked(const std::filesystem::path& path, int flags, std::optional<NodeIdentity> expected,
                        bool folder) {
  // Reading leaves the access time alone where the caller may (the owner, or root).
  const int safe = flags | (expected ? O_NOFOLLOW : 0) | O_NONBLOCK | O_CLOEXEC;
  Fd fd(::open(path.c_str(), safe | O_NOATIME));
  if (!fd && errno == EPERM) fd = Fd(::open(path.c_str(), safe));
  if (!fd) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return fail("not the node that was listed");
  if (expected && identity_of(st) != *expected) return fail("not the node that was listed");
  return fd;
}

class LinuxFileTree final : public FileTree {
 public:
  Result<std::unique_ptr<FolderListing>> open_folder(const std::filesystem::path& path,
                                                    std::optional<NodeIdentity> expected) override {
    auto fd = open_checked(path, O_RDONLY | O_DIRECTORY, expected, true);
    if (!fd) return fail(fd.error());
    DIR* dir = fdopendir(fd->get());
    if (dir == nullptr) return last_error();
    fd->release();
    return std::make_unique<DirListing>(dir);
  }

  Result<std::unique_ptr<FileBlocks>> open_file(const std::filesystem::path& path, NodeIdentity expected) override {
    auto fd = open_checked(path, O_RDONLY, expected, false);
    if (!fd) return fail(fd.error());
    return std::make_unique<FdBlocks>(std::move(*fd));
  }
};

}  // namespace

std::unique_ptr<FileTree> make_file_tree() { return std::make_unique<LinuxFileTree>(); }

}  // namespace kvx::platform::os
