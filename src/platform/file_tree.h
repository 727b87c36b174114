#pragma once
// Read-only walks over other users' folders, safe for a caller running as root: every node is
// opened by name relative to its open parent, nothing is followed through a link, no mount point
// is crossed nor the file system mounted there asked anything, and a node is read only while it is
// still the one the walk saw.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace kvx::platform {

// Which node a path named when it was seen; a replaced node has another identity.
struct NodeIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const NodeIdentity&) const = default;
};

// What shows that a file's content may have changed: its size and its modification and change
// times. Any write moves the change time, which no one can set back.
struct FileVersion {
  std::uint64_t size = 0;
  std::int64_t modified_unix_ns = 0;  // times beyond the 64-bit range stay at its ends
  std::int64_t changed_unix_ns = 0;
  bool operator==(const FileVersion&) const = default;
};

struct EntryAttributes {
  enum class Kind { Folder, File, Link, Other };  // Other: FIFOs, sockets, devices
  Kind kind = Kind::Other;
  // Another mount is on the entry. Nothing else is known of it: reading the attributes of what is
  // mounted there would ask that file system, which may never answer.
  bool mount_point = false;
  NodeIdentity identity;
  std::uint32_t owner = 0;  // the owning user's id
  FileVersion version;
  std::uint64_t allocated_bytes = 0;  // below the size for a sparse file
};

// How the extents of a file up to its size stand: all its own, some shared with another file or
// another place in it (a reflinked copy, a snapshot), or more of them than were to be looked at.
enum class ExtentSharing { own, shared, too_many };

// An open file for reading in blocks.
class FileBlocks {
 public:
  virtual ~FileBlocks() = default;
  // The size and the bytes allocated to it on the open descriptor, when it was opened.
  virtual std::uint64_t size() const = 0;
  virtual std::uint64_t allocated_bytes() const = 0;
  // Its extents up to that size, at most `max_extents` of them looked at. A file system that
  // cannot share extents has none shared.
  virtual Result<ExtentSharing> extent_sharing(std::uint64_t max_extents) = 0;
  // Reads bring in only the bytes asked for, with no read-ahead: for a first look at a file that
  // will most likely be read no further. Advice only; a file system may read more.
  virtual void no_read_ahead() = 0;
  // Up to `max` bytes into `buffer`; 0 at the end.
  virtual Result<std::size_t> read(char* buffer, std::size_t max) = 0;
  // Its size and times now, read from the open descriptor.
  virtual Result<FileVersion> version_now() = 0;
};

// One open folder: listed, and the base from which its entries are opened by name. An entry is
// opened only when what its name leads to, without following a link or crossing a mount, is of
// the kind asked for and of the given identity; a FIFO or device in its place is refused without
// being opened. A file is checked once more on the descriptor opened for reading.
class Folder {
 public:
  virtual ~Folder() = default;
  virtual NodeIdentity identity() const = 0;
  // The next entry's name without "." and ".."; nothing at the end or after a read error.
  virtual std::optional<std::string> next() = 0;
  // The entry's attributes read without following a link; only that it is a mount point for one.
  virtual Result<EntryAttributes> attributes(const std::string& name) = 0;
  virtual Result<std::unique_ptr<Folder>> open_folder(const std::string& name, NodeIdentity expected) = 0;
  virtual Result<std::unique_ptr<FileBlocks>> open_file(const std::string& name, NodeIdentity expected) = 0;
};

class FileTree {
 public:
  virtual ~FileTree() = default;
  // A scan root, opened as the system names it (a root such as /home may itself be a link to
  // where the profiles live).
  virtual Result<std::unique_ptr<Folder>> open_root(const std::filesystem::path& path) = 0;
};

}  // namespace kvx::platform
