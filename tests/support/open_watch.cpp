/*
 * Watches nodes through a nonblocking inotify descriptor and maps each watch descriptor to its
 * path, so that open events become paths.
 */
#include "support/open_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace kvx::test {

OpenWatch::OpenWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { EXPECT_GE(fd_, 0) << std::strerror(errno); }

OpenWatch::~OpenWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void OpenWatch::add(const std::filesystem::path& path) {
  const int wd = inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_DONT_FOLLOW);
  ASSERT_GE(wd, 0) << path << ": " << std::strerror(errno);
  watches_[wd] = path;
}

std::vector<std::filesystem::path> OpenWatch::opened() {
  std::vector<std::filesystem::path> paths;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    // Because the descriptor is nonblocking, the drain ends with EAGAIN once no event is pending.
    if (n <= 0) {
      EXPECT_TRUE(n < 0 && errno == EAGAIN) << std::strerror(errno);
      return paths;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Each record is the fixed header plus len bytes of padded name, so the next record starts
      // there.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_OPEN) == 0) continue;
      const auto it = watches_.find(event->wd);
      if (it == watches_.end()) continue;
      // An event on a watched node itself has no name, while one inside a watched folder names the
      // entry.
      paths.push_back(event->len == 0 ? it->second : it->second / event->name);
    }
  }
}

}  // namespace kvx::test
