/*
 * Opens or creates named keys through a KeyProvider session and wraps each handle in PlatformKey,
 * which then serves public-key export, hash signing and OAEP encryption or decryption. Every
 * provider failure goes through status_text, which names the step and the status code. Outputs of
 * the wrong size fail with their own texts. Each key operation needs a PlatformKey from one of the
 * two open functions.
 */
#include "platform_key/platform_key.h"

#include <algorithm>
#include <cstdio>

namespace kvx::platform_key {
namespace {

constexpr std::size_t kPointSize = 64;
constexpr std::size_t kSignatureSize = 64;
// Cap on what platform_crypt returns: a longer output is cut to its first 512 bytes.
constexpr std::size_t kCryptOutputLimit = 512;

std::unexpected<std::string> fail_status(std::string_view step, platform::KeyStatus status) {
  return fail(status_text(step, status));
}

}  // namespace

// The status is printed as eight zero-padded lower-case hex digits. Step "sign" with status 0x1f
// gives "sign: 0x0000001f"; the 16-byte buffer holds those 10 code characters and the terminator.
std::string status_text(std::string_view step, platform::KeyStatus status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(status));
  std::string text(step);
  text.append(": ").append(code);
  return text;
}

Result<PlatformKey> open_or_create_platform_key(platform::KeyProvider& provider, std::string_view name,
                                                bool encryption) {
  auto session = provider.open();
  if (!session) return fail_status("open platform provider", session.error());
  if (auto opened = (*session)->open_key(name)) return PlatformKey(std::move(*opened));
  // Whatever the reason the open failed; the provider never replaces an existing key.
  const auto kind = encryption ? platform::KeyKind::rsa_2048_decrypt : platform::KeyKind::ecdsa_p256;
  // The kind matters only on creation; an opened key keeps whatever algorithm it was made with.
  auto created = (*session)->create_key(name, kind);
  if (!created) return fail_status("platform key", created.error());
  return PlatformKey(std::move(*created));
}

Result<PlatformKey> open_platform_key(platform::KeyProvider& provider, std::string_view name) {
  auto session = provider.open();
  if (!session) return fail_status("open platform provider", session.error());
  auto opened = (*session)->open_key(name);
  if (!opened) return fail_status("open platform key", opened.error());
  return PlatformKey(std::move(*opened));
}

Result<std::string> export_platform_public_key(PlatformKey& key) {
  auto blob = key.provider_key().export_ecc_public_blob(platform::kEccPublicBlobSize);
  if (!blob) return fail_status("export public key", blob.error());
  // Only a blob of exactly kEccPublicBlobSize is accepted, so the 64 bytes copied after the header
  // are known to be in range.
  if (blob->size() != platform::kEccPublicBlobSize) {
    return fail("export public key: " + std::to_string(blob->size()) + " bytes");
  }
  // The uncompressed form is byte 0x04 then the 64 coordinate bytes, 1 + 64 = 65 bytes.
  std::string point(1, '\x04');
  point.append(*blob, platform::kEccPublicBlobHeader, kPointSize);
  return point;
}

Result<std::string> platform_sign_hash(PlatformKey& key, std::string_view digest) {
  auto signature = key.provider_key().sign_hash(digest, kSignatureSize);
  if (!signature) return fail_status("sign", signature.error());
  // The provider's output must be exactly 64 bytes, the two 32-byte halves r and s.
  if (signature->size() != kSignatureSize) {
    return fail("sign: " + std::to_string(signature->size()) + " byte signature");
  }
  return std::move(*signature);
}

Result<crypto::SecretBytes> platform_crypt(PlatformKey& key, std::string_view input, Crypt direction) {
  crypto::SecretBytes output;
  if (direction == Crypt::encrypt) {
    auto sealed = key.provider_key().encrypt_oaep(input);
    if (!sealed) return fail_status("encrypt", sealed.error());
    output = crypto::secret_of(*sealed);
  } else {
    auto opened = key.provider_key().decrypt_oaep(input);
    if (!opened) return fail_status("decrypt", opened.error());
    output = std::move(*opened);
  }
  // The cap applies in both directions and only after the provider call has succeeded.
  output.resize(std::min(output.size(), kCryptOutputLimit));
  return output;
}

}  // namespace kvx::platform_key
