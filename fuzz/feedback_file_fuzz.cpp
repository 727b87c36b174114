// Any feedback file text gives entries whose own lines read back as exactly those entries.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "feedback/feedback.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvx::feedback;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = read_feedback_verdicts(text);
  std::string lines;
  for (const auto& entry : entries) lines += feedback_line(entry);
  if (read_feedback_verdicts(lines) != entries) std::abort();
  return 0;
}
