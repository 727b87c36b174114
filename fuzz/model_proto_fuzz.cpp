// Any bytes either are refused or read as a ModelProto whose default operator set can be replaced:
// the rewritten bytes read again with the same graph, metadata and other imports, and exactly one
// default-domain import at the chosen version.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "inference/model_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvx::inference;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto info = read_model_proto(bytes);
  if (!info) return 0;
  const std::int64_t version = static_cast<std::int64_t>(size) - 100;
  const auto again = read_model_proto(with_default_opset(bytes, version));
  if (!again) std::abort();
  if (again->has_graph != info->has_graph || again->external_data != info->external_data ||
      again->metadata != info->metadata) {
    std::abort();
  }
  std::size_t defaults = 0;
  std::size_t others = 0;
  for (const auto& import : info->opset_imports) others += !(import.domain.empty() || import.domain == "ai.onnx");
  for (const auto& import : again->opset_imports) {
    if (import.domain.empty() || import.domain == "ai.onnx") {
      ++defaults;
      if (import.version != version) std::abort();
    } else {
      --others;
    }
  }
  if (defaults != 1 || others != 0) std::abort();
  return 0;
}
