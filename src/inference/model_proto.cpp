/*
 * Reads just enough of the protocol-buffer encoding to inspect an ONNX model without the engine. A
 * Reader splits a message into fields whose views point into the caller's bytes, and each_field
 * drives a callback over them. read_model_proto records graph presence, imports and metadata while
 * ExternalDataScan descends through graphs, nodes, attributes, sparse tensors, training info and
 * functions. with_default_opset reuses the walk to copy fields byte for byte, dropping
 * default-domain imports and appending one. The input bytes must outlive every Field taken from
 * them.
 */
#include "inference/model_proto.h"

#include <optional>

namespace kvx::inference {
namespace {

// Wire types of the protocol-buffer encoding.
enum Wire : std::uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// Field numbers of onnx.proto.
namespace model {
constexpr std::uint32_t kGraph = 7, kOpsetImport = 8, kMetadataProps = 14, kTrainingInfo = 20, kFunctions = 25;
}
namespace opset {
constexpr std::uint32_t kDomain = 1, kVersion = 2;
}
namespace entry {
constexpr std::uint32_t kKey = 1, kValue = 2;
}
namespace graph {
constexpr std::uint32_t kNode = 1, kInitializer = 5, kSparseInitializer = 15;
}
namespace node {
constexpr std::uint32_t kAttribute = 5;
}
namespace attribute {
constexpr std::uint32_t kTensor = 5, kGraph = 6, kTensors = 10, kGraphs = 11, kSparseTensor = 22, kSparseTensors = 23;
}
namespace tensor {
constexpr std::uint32_t kExternalData = 13, kDataLocation = 14;
constexpr std::uint64_t kExternal = 1;
}
namespace sparse {
constexpr std::uint32_t kValues = 1, kIndices = 2;
}
namespace training {
constexpr std::uint32_t kInitialization = 1, kAlgorithm = 2;
}
namespace function {
constexpr std::uint32_t kNode = 7;
}

// The top-level graph counts as depth 1, so graphs may nest 32 deep and the 33rd level fails.
constexpr int kMaxDepth = 32;
constexpr std::string_view kMalformed = "model proto: malformed";
constexpr std::string_view kTooDeep = "model proto: nested too deeply";

struct Field {
  std::uint32_t number = 0;
  std::uint8_t wire = 0;
  std::uint64_t varint = 0;
  std::string_view bytes;  // length-delimited payload
  std::string_view whole;  // the field as encoded, key included
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // The next field, nothing at the end; false in `ok` for malformed input.
  std::optional<Field> next(bool& ok) {
    ok = true;
    if (pos_ == data_.size()) return std::nullopt;
    const std::size_t start = pos_;
    std::uint64_t key = 0;
    // The key is the field number shifted left by three over the wire type: 0x3A is field 7, wire
    // type 2, a graph. Field number 0 and numbers above 2^29 - 1 are invalid.
    if (!varint(key) || (key >> 3) == 0 || (key >> 3) > 0x1FFFFFFF) return bad(ok);
    Field f;
    f.number = static_cast<std::uint32_t>(key >> 3);
    f.wire = static_cast<std::uint8_t>(key & 7);
    // Wire types 3 and 4 (groups) and the undefined 6 and 7 all go to the default case.
    switch (f.wire) {
      case kVarint:
        if (!varint(f.varint)) return bad(ok);
        break;
      case kFixed64:
        if (!skip(8)) return bad(ok);
        break;
      case kFixed32:
        if (!skip(4)) return bad(ok);
        break;
      case kBytes: {
        std::uint64_t size = 0;
        // Compared with the bytes left before the view is taken, so a declared length past the end
        // is malformed.
        if (!varint(size) || size > data_.size() - pos_) return bad(ok);
        f.bytes = data_.substr(pos_, static_cast<std::size_t>(size));
        pos_ += static_cast<std::size_t>(size);
        break;
      }
      default:  // groups are long gone from the format
        return bad(ok);
    }
    f.whole = data_.substr(start, pos_ - start);
    return f;
  }

 private:
  std::optional<Field> bad(bool& ok) {
    ok = false;
    return std::nullopt;
  }
  bool varint(std::uint64_t& out) {
    out = 0;
    // Seven payload bits per byte, low first, at most ten bytes: 0x96 0x01 is 0x16 + (1 << 7) =
    // 150. A continuation bit on the tenth byte, or input ending mid-varint, fails.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ == data_.size()) return false;
      const auto byte = static_cast<std::uint8_t>(data_[pos_++]);
      out |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool skip(std::size_t n) {
    if (data_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

// Calls `on_field` for every field; false for malformed input or when `on_field` says so.
template <class OnField>
Status each_field(std::string_view message, OnField on_field) {
  Reader reader(message);
  bool ok = true;
  // next returns nothing both at the end and on malformed input; ok tells the two apart after the
  // loop.
  while (auto field = reader.next(ok)) {
    // A failing callback stops the walk, and its error is returned as it is.
    if (auto handled = on_field(*field); !handled) return handled;
  }
  if (!ok) return fail(std::string(kMalformed));
  return {};
}

Status need_bytes(const Field& f) {
  if (f.wire != kBytes) return fail(std::string(kMalformed));
  return {};
}

// Looks for tensors with external data through graphs, nodes, attributes and functions.
class ExternalDataScan {
 public:
  bool found = false;

  Status graph_message(std::string_view bytes, int depth) {
    // Only graphs count toward depth; nodes pass it on unchanged, and each graph inside an
    // attribute or training info adds one.
    if (depth > kMaxDepth) return fail(std::string(kTooDeep));
    return each_field(bytes, [&](const Field& f) -> Status {
      switch (f.number) {
        case graph::kNode:
          return nested(f, [&](std::string_view b) { return node_message(b, depth); });
        case graph::kInitializer:
          return nested(f, [&](std::string_view b) { return tensor_message(b); });
        case graph::kSparseInitializer:
          return nested(f, [&](std::string_view b) { return sparse_message(b); });
        default:
          return {};
      }
    });
  }

  Status node_message(std::string_view bytes, int depth) {
    return each_field(bytes, [&](const Field& f) -> Status {
      if (f.number != node::kAttribute) return {};
      return nested(f, [&](std::string_view b) { return attribute_message(b, depth); });
    });
  }

  Status training_message(std::string_view bytes, int depth) {
    return each_field(bytes, [&](const Field& f) -> Status {
      if (f.number != training::kInitialization && f.number != training::kAlgorithm) return {};
      return nested(f, [&](std::string_view b) { return graph_message(b, depth + 1); });
    });
  }

  Status function_message(std::string_view bytes, int depth) {
    return each_field(bytes, [&](const Field& f) -> Status {
      if (f.number != function::kNode) return {};
      return nested(f, [&](std::string_view b) { return node_message(b, depth); });
    });
  }

 private:
  template <class Inner>
  Status nested(const Field& f, Inner inner) {
    // A field the scan descends into must be length-delimited; any other wire type makes the whole
    // model malformed.
    if (auto b = need_bytes(f); !b) return b;
    return inner(f.bytes);
  }

  Status attribute_message(std::string_view bytes, int depth) {
    return each_field(bytes, [&](const Field& f) -> Status {
      switch (f.number) {
        case attribute::kTensor:
        case attribute::kTensors:
          return nested(f, [&](std::string_view b) { return tensor_message(b); });
        case attribute::kGraph:
        case attribute::kGraphs:
          return nested(f, [&](std::string_view b) { return graph_message(b, depth + 1); });
        case attribute::kSparseTensor:
        case attribute::kSparseTensors:
          return nested(f, [&](std::string_view b) { return sparse_message(b); });
        default:
          return {};
      }
    });
  }

  Status sparse_message(std::string_view bytes) {
    return each_field(bytes, [&](const Field& f) -> Status {
      if (f.number != sparse::kValues && f.number != sparse::kIndices) return {};
      return nested(f, [&](std::string_view b) { return tensor_message(b); });
    });
  }

  Status tensor_message(std::string_view bytes) {
    return each_field(bytes, [&](const Field& f) -> Status {
      // An external-data entry counts whatever its wire type; a data location counts only as the
      // varint 1. The walk goes on after a hit, so later malformed bytes still fail.
      if (f.number == tensor::kExternalData) found = true;
      if (f.number == tensor::kDataLocation && f.wire == kVarint && f.varint == tensor::kExternal) found = true;
      return {};
    });
  }
};

Result<OpsetImport> opset_message(std::string_view bytes) {
  OpsetImport import;
  auto read = each_field(bytes, [&](const Field& f) -> Status {
    // Other fields are skipped, a repeated field overwrites the earlier value, and a missing
    // domain stays empty, which is the default domain.
    if (f.number == opset::kDomain) {
      if (auto b = need_bytes(f); !b) return b;
      import.domain = std::string(f.bytes);
    } else if (f.number == opset::kVersion) {
      if (f.wire != kVarint) return fail(std::string(kMalformed));
      import.version = static_cast<std::int64_t>(f.varint);
    }
    return {};
  });
  if (!read) return fail(read.error());
  return import;
}

Result<std::pair<std::string, std::string>> entry_message(std::string_view bytes) {
  std::pair<std::string, std::string> pair;
  auto read = each_field(bytes, [&](const Field& f) -> Status {
    if (f.number != entry::kKey && f.number != entry::kValue) return {};
    if (auto b = need_bytes(f); !b) return b;
    (f.number == entry::kKey ? pair.first : pair.second) = std::string(f.bytes);
    return {};
  });
  if (!read) return fail(read.error());
  return pair;
}

bool is_default_domain(std::string_view domain) { return domain.empty() || domain == "ai.onnx"; }

void append_varint(std::string& out, std::uint64_t value) {
  // Seven bits per byte, low first: 300 becomes 0xAC 0x02.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

}  // namespace

Result<ModelProtoInfo> read_model_proto(std::string_view bytes) {
  ModelProtoInfo info;
  ExternalDataScan scan;
  auto read = each_field(bytes, [&](const Field& f) -> Status {
    switch (f.number) {
      case model::kGraph:
        if (auto b = need_bytes(f); !b) return b;
        info.has_graph = true;
        return scan.graph_message(f.bytes, 1);
      case model::kOpsetImport: {
        if (auto b = need_bytes(f); !b) return b;
        auto import = opset_message(f.bytes);
        if (!import) return fail(import.error());
        info.opset_imports.push_back(std::move(*import));
        return {};
      }
      case model::kMetadataProps: {
        if (auto b = need_bytes(f); !b) return b;
        auto pair = entry_message(f.bytes);
        if (!pair) return fail(pair.error());
        info.metadata.push_back(std::move(*pair));
        return {};
      }
      case model::kTrainingInfo:
        if (auto b = need_bytes(f); !b) return b;
        // Depth 0 here because training info adds one for each graph it holds, so its graphs start
        // at 1 like the model's own graph.
        return scan.training_message(f.bytes, 0);
      case model::kFunctions:
        if (auto b = need_bytes(f); !b) return b;
        // Depth 1 makes graphs in the functions' node attributes count 2, as they would inside the
        // main graph.
        return scan.function_message(f.bytes, 1);
      default:
        return {};
    }
  });
  if (!read) return fail(read.error());
  // Read only after the walk, so it covers all graphs, training info and functions.
  info.external_data = scan.found;
  return info;
}

std::string with_default_opset(std::string_view bytes, std::int64_t version) {
  std::string out;
  out.reserve(bytes.size() + 16);
  (void)each_field(bytes, [&](const Field& f) -> Status {
    if (f.number == model::kOpsetImport && f.wire == kBytes) {
      // A default-domain import is dropped; any other import, or one whose body does not parse, is
      // copied as it is.
      if (auto import = opset_message(f.bytes); import && is_default_domain(import->domain)) return {};
    }
    out.append(f.whole);
    return {};
  });
  std::string import;
  import.push_back(static_cast<char>(opset::kVersion << 3 | kVarint));
  append_varint(import, static_cast<std::uint64_t>(version));
  // Key 8 << 3 | 2 = 66 fits one byte, followed by the length and the body; the import goes after
  // all kept fields.
  out.push_back(static_cast<char>(model::kOpsetImport << 3 | kBytes));
  append_varint(out, import.size());
  out.append(import);
  return out;
}

}  // namespace kvx::inference
