/*
 * Creates the folder with mode 0700 when asked, then checks its owner and sets its mode through a
 * descriptor opened without following links. The ownership check and the chmod therefore act on
 * the folder that was opened.
 */
#include "platform/linux/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/fd.h"

namespace kvx::platform::os {

std::expected<void, int> make_folder_private(const std::filesystem::path& folder, bool create) {
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (st.st_uid != ::geteuid()) return std::unexpected(EACCES);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace kvx::platform::os
