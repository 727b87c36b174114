#pragma once
// The few fields of an ONNX ModelProto the agent reads itself, because the engine hides them or
// resolves them its own way: the graph's presence, the operator-set imports and the metadata in
// their stored order (duplicates included). The reader also finds tensors that keep their data in
// external files, which a model from the store must never name.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kvx::inference {

struct OpsetImport {
  std::string domain;
  std::int64_t version = 0;
};

struct ModelProtoInfo {
  bool has_graph = false;
  std::vector<OpsetImport> opset_imports;
  std::vector<std::pair<std::string, std::string>> metadata;
  bool external_data = false;  // some tensor of the graphs or functions keeps its data outside
};

// "model proto: malformed" for bytes that are no protocol-buffer message of that shape,
// "model proto: nested too deeply" past a fixed depth of graphs inside graphs.
Result<ModelProtoInfo> read_model_proto(std::string_view bytes);

// The same model with every import of the default domain ("" or "ai.onnx") replaced by one import
// of the default domain at `version`; the bytes must have passed read_model_proto.
std::string with_default_opset(std::string_view bytes, std::int64_t version);

}  // namespace kvx::inference
