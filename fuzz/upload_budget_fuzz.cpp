// Any budget file reads as some budget, and that budget saves to bytes that read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "upload_budget/upload_budget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvx::upload_budget;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto budget = parse_upload_budget(bytes);
  const auto saved = serialize_upload_budget(budget);
  if (parse_upload_budget(saved) != budget || serialize_upload_budget(parse_upload_budget(saved)) != saved) {
    std::abort();
  }
  return 0;
}
