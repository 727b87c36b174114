#pragma once
// File operations the data folder needs beyond the standard library: no-follow attribute reads,
// access rules applied through folder handles, durable replacement and appends.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kvx::platform {

// A link is never followed; a mount point inside a protected tree is never entered.
enum class NodeKind { Directory, File, Link, MountPoint };

// Who may use a node: only root (the owner user bits), optionally making root the owner.
struct AccessRule {
  bool set_owner_root = false;
  unsigned directory_mode = 0700;
  unsigned file_mode = 0600;
};

// An open folder (opened without following links). Errors are bare operating-system error texts.
class DirHandle {
 public:
  DirHandle(DirHandle&& other) noexcept;
  DirHandle& operator=(DirHandle&& other) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();

  static Result<DirHandle> open(const std::filesystem::path& path);

  // Entry names in the order the system lists them, without "." and "..".
  Result<std::vector<std::string>> list() const;
  Result<NodeKind> kind_of(const std::string& name) const;
  // Size in bytes of an entry itself (a link is not followed).
  Result<std::uint64_t> size_of(const std::string& name) const;
  Result<DirHandle> open_child(const std::string& name) const;
  // Removes a link itself, never what it points to.
  Status remove_link(const std::string& name) const;
  // Removes an empty folder or a file (a link included, never what it points to).
  Status remove_child(const std::string& name, NodeKind kind) const;
  // The rule of what the entry itself is: a folder mount point takes the folder rule.
  Status apply(const std::string& name, const AccessRule& rule) const;
  Status apply_to_self(const AccessRule& rule) const;

 private:
  explicit DirHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

Status create_directories(const std::filesystem::path& path);
// Kind of a path without following its last component.
Result<NodeKind> node_kind(const std::filesystem::path& path);
// True for a regular file itself, false for a link (whatever it points to) and anything else.
bool is_regular_file(const std::filesystem::path& path);
// Applies a rule to one path, through a no-follow handle on its parent.
Status apply_access_rule(const std::filesystem::path& path, const AccessRule& rule);

// The whole content of one of the agent's own files: a link at its last component is not
// followed, only a regular file is read (a FIFO or device in its place cannot block the caller and
// fails with EINVAL's text), and a file larger than max_bytes is refused without being read.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);
// The same rules, but a longer file gives its first max_bytes bytes.
Result<std::string> read_file_start(const std::filesystem::path& path, std::size_t max_bytes);
// The same rules as read_whole_file, for files too large to hold: the content is handed over in
// pieces of at most 64 KiB; an error of the receiver ends the reading and is returned.
Status read_file_in_pieces(const std::filesystem::path& path, std::size_t max_bytes,
                           const std::function<Status(std::string_view)>& receive);
// Appends bytes in one write to a file created when missing and flushes it to disk. Every append
// here either adds all its bytes or leaves the file as it was.
Status append_durably(const std::filesystem::path& path, std::string_view bytes);

enum class Flush { yes, no };
// Writes a temporary file (mode 0600, not following links), optionally flushes it, and moves it
// over the target; a flushed replacement also flushes the folder so the move survives power loss.
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                    std::string_view bytes, Flush flush);
// The two halves of replace_file, for callers that report them as separate stages.
Status write_temporary_file(const std::filesystem::path& temporary, std::string_view bytes, Flush flush);
Status move_over(const std::filesystem::path& temporary, const std::filesystem::path& target, Flush flush);
// A file opened for appending (created when missing, links not followed); closed when dropped.
class AppendFile {
 public:
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  static Result<AppendFile> open(const std::filesystem::path& path);
  // One write of all the bytes; a failed write leaves the file as it was.
  Status write(std::string_view bytes);

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A file written in pieces: created or emptied (mode 0600, links not followed), flushed to disk
// and closed by finish. Dropped unfinished, it is closed as it stands.
class OutputFile {
 public:
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  static Result<OutputFile> create(const std::filesystem::path& path);
  Status write(std::string_view bytes);
  Status finish(Flush flush);

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Appends bytes in one write to a file created when missing; the folder is not created.
Status append_to_file(const std::filesystem::path& path, std::string_view bytes);

// Removes one file (a link itself, never what it points to).
Status remove_file(const std::filesystem::path& path);

// An exclusive lock on a file, created when missing (links not followed) and never removed;
// released when dropped. A lock held elsewhere fails at once with the "would block" error.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  static Result<FileLock> acquire(const std::filesystem::path& path);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kvx::platform
