// Any manifest text: without a trusted key no envelope is accepted; a body that passes every rule
// names a model file inside the models folder, a digest of 64 lowercase hex characters and a
// version above the floor.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"
#include "model_pack/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvx;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (model_pack::verified_manifest_body(input, {})) std::abort();

  const auto body = json::parse_untrusted_text(input);
  if (body.is_discarded()) return 0;
  const versions::Version floor{1, 0, 0};
  // 2026-12-16T00:00:00Z
  auto manifest = model_pack::check_manifest_body(body, {0, 5, 3}, floor, 1'797'379'200'000'000'000);
  if (!manifest) return 0;
  if (manifest->model_id.empty() || manifest->model_id.find('/') != std::string::npos ||
      manifest->model_id.find("..") != std::string::npos || manifest->model_id.find('\\') != std::string::npos) {
    std::abort();
  }
  if (manifest->sha256.size() != 64 || manifest->model_version <= floor) std::abort();
  return 0;
}
