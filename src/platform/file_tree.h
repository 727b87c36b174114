#pragma once
// Read-only walks over other users' folders, safe for a caller running as root: nothing is
// followed through a link, and a node is read only while it is still the one the walk saw.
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

struct EntryAttributes {
  enum class Kind { Folder, File, Link, Other };  // Other: FIFOs, sockets, devices
  Kind kind = Kind::Other;
  NodeIdentity identity;
  std::uint64_t size = 0;
  std::int64_t last_write_unix_ns = 0;
};

// One folder being listed.
class FolderListing {
 public:
  virtual ~FolderListing() = default;
  // The next entry's name without "." and ".."; nothing at the end or after a read error.
  virtual std::optional<std::string> next() = 0;
  // The entry's attributes read without following a link.
  virtual Result<EntryAttributes> attributes(const std::string& name) = 0;
};

// An open file for reading in blocks.
class FileBlocks {
 public:
  virtual ~FileBlocks() = default;
  // Up to `max` bytes into `buffer`; 0 at the end.
  virtual Result<std::size_t> read(char* buffer, std::size_t max) = 0;
};

class FileTree {
 public:
  virtual ~FileTree() = default;
  // A folder opened without following a link at its last component, and still the node of the
  // given identity. A scan root has no identity: it is opened as the system names it (a root
  // such as /home may itself be a link to where the profiles live).
  virtual Result<std::unique_ptr<FolderListing>> open_folder(const std::filesystem::path& path,
                                                            std::optional<NodeIdentity> expected) = 0;
  // A regular file that is still the node the walk saw; a link, a FIFO or a replaced file is
  // refused without blocking.
  virtual Result<std::unique_ptr<FileBlocks>> open_file(const std::filesystem::path& path,
                                                        NodeIdentity expected) = 0;
};

}  // namespace kvx::platform
