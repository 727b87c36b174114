// Any file name either is no pending batch or gives a stem whose name time, when readable, reads
// back from its own decimal text; a stem made for a time always carries that time modulo 10^20.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "outbox/outbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvx::outbox;
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto stem = pending_stem(name);
  if (stem) {
    if (stem->size() + 6 != name.size() || !kvx::is_valid_utf8(*stem)) std::abort();
    if (const auto time = name_time(*stem)) {
      if (name_time(kvx::decimal_text_128(*time)) != time) std::abort();
    }
  }
  unsigned __int128 time = 0;
  for (std::size_t i = 0; i < size && i < 16; ++i) time = (time << 8) | data[i];
  const auto made = batch_stem(time, name);
  const auto twenty = static_cast<unsigned __int128>(10'000'000'000ULL) * 10'000'000'000ULL;
  if (made.size() != 32 || name_time(made) != time % twenty || !pending_stem(made + ".batch")) std::abort();
  return 0;
}
