// Any model file either does not open or opens to bytes whose digest is the descriptor's; a model
// sealed by the writer's layout always opens to the same bytes. The first input byte picks which.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "crypto/aes_gcm.h"
#include "crypto/hash.h"
#include "model_store/model_store.h"

namespace {

using namespace kvx;

// The "wrapped" key is the key itself: the fuzzer reaches the layout and the authentication.
Result<crypto::SecretBytes> plain_unwrap(std::string_view wrapped) {
  if (wrapped.size() > 64) return fail("too long");
  return crypto::secret_of(wrapped);
}

std::string digest_hex(std::string_view bytes) {
  const auto digest = crypto::sha256(bytes);
  return hex_lower({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const model_store::UnwrapModelKey unwrap = plain_unwrap;
  if (data[0] & 1) {
    // Arbitrary bytes under a descriptor whose digest is taken from the first 64 input bytes.
    const model_store::ModelDescriptor descriptor{"m-1.0.0.onnx", {1, 0, 0}, std::string(input.substr(0, 64))};
    if (auto plain = model_store::decrypt_model_file(input, descriptor, unwrap)) {
      if (digest_hex(crypto::view(*plain)) != descriptor.sha256) std::abort();
    }
    return 0;
  }
  // A well-formed file around the input as the plain model.
  const std::string key(32, static_cast<char>(data[0]));
  const std::string nonce(12, 'n');
  const auto sealed = crypto::aes_256_gcm_seal(key, nonce, "m-1.0.0.onnx", input);
  if (!sealed) std::abort();
  std::string file = "KVXM1";
  file.push_back(0);
  file.push_back(32);
  file += key + nonce + *sealed;
  const model_store::ModelDescriptor descriptor{"m-1.0.0.onnx", {1, 0, 0}, digest_hex(input)};
  auto plain = model_store::decrypt_model_file(file, descriptor, unwrap);
  if (!plain || crypto::view(*plain) != input) std::abort();
  // Under another name the same file never opens.
  if (model_store::decrypt_model_file(file, {"n-1.0.0.onnx", {1, 0, 0}, descriptor.sha256}, unwrap)) std::abort();
  return 0;
}
