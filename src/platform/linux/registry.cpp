/*
 * Stores unsigned 64-bit values as files in a per-key folder, one file per value name, and only
 * ever raises a stored value. Reads first check the folders with secure_key without creating
 * anything, so a missing folder, or one that make_folder_private rejects, reads as 0. raise_qword
 * creates and checks the folders, takes an exclusive flock on the key folder, compares the new
 * value with the stored one, and replaces the file by writing a temporary copy, syncing it,
 * renaming it into place and syncing the folder.
 */
#include "platform/linux/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/os_error.h"
#include "platform/linux/fd.h"
#include "platform/linux/private_folder.h"

namespace kvx::platform::os {
namespace {

std::unexpected<std::string> last_error() { return fail(os_error_text(errno)); }

// Value names become file names: nothing that could leave the key's folder.
bool valid_value_name(std::string_view name) {
  // Allows 1 to 200 characters drawn from letters, digits, '_', '-' and '.', not starting with
  // '.', so no slash, "..", or hidden file can appear.
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::uint64_t read_value_at(int dirfd, const std::string& file) {
  unsigned char bytes[8];
  auto value_file = open_own_file(dirfd, file.c_str(), sizeof bytes);
  // A missing file, an open or read failure, or a file that is not exactly 8 bytes long all read
  // as 0, the same value a name that was never written reads as.
  if (!value_file || value_file->size != sizeof bytes) return 0;
  if (!read_exactly(value_file->fd.get(), bytes, sizeof bytes)) return 0;
  std::uint64_t value = 0;
  // Byte 0 is the lowest, so the bytes 01 02 00 00 00 00 00 00 give 0x0201.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

class FileQwordKey final : public QwordKey {
 public:
  FileQwordKey(std::filesystem::path root, const std::filesystem::path& key_path)
      : root_(std::move(root)), folder_(root_ / key_path) {}

  std::uint64_t read_qword(std::string_view name) const override {
    if (!valid_value_name(name) || !secure_key(false)) return 0;
    // O_NOFOLLOW refuses a key folder that is itself a symbolic link.
    const int dirfd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) return 0;
    const Fd guard(dirfd);
    return read_value_at(dirfd, std::string(name) + ".qword");
  }

  Status raise_qword(std::string_view name, std::uint64_t value) override {
    if (!valid_value_name(name)) return fail(os_error_text(EINVAL));
    std::error_code ec;
    // Only the parent of the root is created here; the root and the key folders are left to
    // secure_key(true).
    std::filesystem::create_directories(root_.parent_path(), ec);
    if (ec) return fail(os_error_text(ec.value()));
    if (auto made = secure_key(true); !made) return fail(os_error_text(made.error()));
    const int dirfd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) return last_error();
    const Fd folder(dirfd);
    // Every raise opens the folder afresh, so the lock also excludes other threads.
    while (::flock(dirfd, LOCK_EX) != 0) {
      if (errno != EINTR) return last_error();
    }
    const std::string file = std::string(name) + ".qword";
    // A value not above the stored one changes nothing and still succeeds, so the stored value
    // never decreases.
    if (read_value_at(dirfd, file) >= value) return {};

    // Writing to a separate .tmp name and renaming it afterwards means a reader of the .qword file
    // sees either the old 8 bytes or the new ones, never a partial write.
    const std::string temporary = std::string(name) + ".tmp";
    const int fd = ::openat(dirfd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return last_error();
    Fd out(fd);
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    if (auto written = write_all(fd, std::string_view(bytes, sizeof bytes)); !written) return written;
    if (::fsync(fd) != 0) return last_error();
    if (out.close() != 0) return last_error();
    if (::renameat(dirfd, temporary.c_str(), dirfd, file.c_str()) != 0) return last_error();
    // Syncing the folder makes the rename itself durable, not only the file's contents.
    if (::fsync(dirfd) != 0) return last_error();
    return {};
  }

 private:
  // The root and every folder of the key down from it, each private to root at every use (and
  // created when missing and `create` is set): a floor is only as safe as the folders above it.
  std::expected<void, int> secure_key(bool create) const {
    std::filesystem::path path = root_;
    if (auto made = make_folder_private(path, create); !made) return made;
    // Walks the key's components below the root, so for key a/b the folders root, root/a and
    // root/a/b are each checked in turn.
    for (const auto& part : folder_.lexically_relative(root_)) {
      path /= part;
      if (auto made = make_folder_private(path, create); !made) return made;
    }
    return {};
  }

  std::filesystem::path root_;
  std::filesystem::path folder_;
};

}  // namespace

std::shared_ptr<QwordKey> open_qword_key(const std::filesystem::path& registry_root,
                                         const std::filesystem::path& key_path) {
  return std::make_shared<FileQwordKey>(registry_root, key_path);
}

}  // namespace kvx::platform::os
