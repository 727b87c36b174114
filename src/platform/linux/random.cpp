/*
 * Process-wide random source backed by getrandom, called again until the whole buffer is filled.
 */
#include "platform/linux/random.h"

#include <sys/random.h>

#include <cerrno>

#include "common/os_error.h"

namespace kvx::platform::os {
namespace {

class SystemRandom final : public Random {
 public:
  Status fill(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      const ssize_t n = ::getrandom(out.data(), out.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      // getrandom may return fewer bytes than asked, so the span moves past them and the loop asks
      // for the rest.
      out = out.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
};

}  // namespace

Random& system_random() {
  static SystemRandom random;
  return random;
}

}  // namespace kvx::platform::os
