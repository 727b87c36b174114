/*
 * Creates, stores, loads and uses the device's signing key, which DeviceKey holds as either a
 * platform-provider key or a software P-256 scalar. create_device_key tries a new platform key
 * first. That key is deleted unless it gets its access rule and passes a reopen-and-sign
 * self-test, and then a software key is made instead unless a TPM is required. stored_form and
 * device_key_from_stored_form round-trip both kinds: software keys as PKCS#8 DER, and platform
 * keys as a prefix plus the key name, reopened from the provider on load. Software keys sign the
 * message through their signer; platform keys sign its SHA-256 hash.
 */
#include "device_key/device_key.h"

#include <array>
#include <cerrno>

#include "common/os_error.h"
#include "common/text.h"
#include "crypto/hash.h"
#include "crypto/p256_pkcs8.h"
#include "data_folder/access_rules.h"
#include "key_protection/key_protection.h"

namespace kvx::device_key {
namespace {

using platform_key::PlatformKey;

// Views the digest bytes as text without copying. The digest must outlive the view, which holds
// here because each call uses it within one full expression.
std::string_view view_of(const crypto::Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  // C0 AF decodes to 0x2F, below the two-byte smallest of 0x80, so it is refused as overlong. ED
  // A0 80 decodes to 0xD800, a surrogate, and is refused too.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2, value = lead & 0x1f, smallest = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3, value = lead & 0x0f, smallest = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before any continuation byte is read.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      value = (value << 6) | (next & 0x3f);
    }
    // Four-byte forms can exceed the Unicode range: F4 90 80 80 decodes to 0x110000 and is refused
    // here.
    if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

// The exported point must pass the P-256 public-key check, and that same byte form is returned and
// later compared.
Result<std::string> decoded_public_key(PlatformKey& key) {
  auto point = platform_key::export_platform_public_key(key);
  if (!point) return fail(point.error());
  if (!crypto::p256::valid_public_key(*point)) return fail("platform public key malformed");
  return point;
}

Status set_access_rule(PlatformKey& key) {
  auto rule = data_folder::parse_sddl(kPlatformKeyAccessRule, data_folder::kDaclSecurityInformation);
  // A rule text that fails to parse is reported with the EINVAL message.
  if (!rule) return fail("platform key ACL descriptor", os_error_text(EINVAL));
  if (auto set = key.provider_key().set_access_rule(*rule); !set) {
    return fail(platform_key::status_text("platform key service ACL", set.error()));
  }
  return {};
}

// The checks a new platform key passes before it is trusted: it is reopened by name with the same
// public key, and the reopened handle makes a signature that verifies.
Status self_test(platform::KeyProvider& provider, std::string_view name, std::string_view public_key) {
  // The key is opened again by name from the provider, not taken from the handle already held.
  auto reopened = platform_key::open_platform_key(provider, name);
  if (!reopened) return fail(reopened.error());
  auto point = decoded_public_key(*reopened);
  if (!point) return fail(point.error());
  if (*point != public_key) return fail("platform key changed when reopened");
  // The platform is given the SHA-256 digest while verify is given the text itself, so both paths
  // must agree for the test to pass.
  auto signature = platform_key::platform_sign_hash(*reopened, view_of(crypto::sha256(kSelfTestText)));
  if (!signature) return fail(signature.error());
  if (!crypto::p256::valid_signature_values(*signature)) return fail("platform signature malformed");
  if (!crypto::p256::verify(public_key, kSelfTestText, *signature)) return fail("platform signing self-test failed");
  return {};
}

// Removes a key that failed its checks; a failed deletion only closes the handle.
void delete_quietly(PlatformKey key) { (void)key.provider_key().delete_key(); }

Result<DeviceKey> create_platform_key(platform::KeyProvider& provider, std::string name) {
  auto key = platform_key::open_or_create_platform_key(provider, name, false);
  if (!key) return fail(key.error());
  // Every failure below deletes the new key, so no unusable key stays behind in the provider.
  auto public_key = decoded_public_key(*key);
  if (!public_key) {
    delete_quietly(std::move(*key));
    return fail(public_key.error());
  }
  // The self-test runs only after the access rule has been set.
  Status checked = set_access_rule(*key);
  if (checked) checked = self_test(provider, name, *public_key);
  if (!checked) {
    delete_quietly(std::move(*key));
    return fail(checked.error());
  }
  return DeviceKey(PlatformDeviceKey{std::move(*key), std::move(*public_key), std::move(name)});
}

Result<std::string> new_key_name(platform::Random& random) {
  // Eight random bytes give a 16-character lowercase hex suffix after kKeyNamePrefix.
  std::array<std::uint8_t, 8> bytes{};
  if (auto filled = random.fill(bytes); !filled) return fail("random", filled.error());
  return std::string(kKeyNamePrefix) + hex_lower({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace

Result<DeviceKey> create_software_key(platform::Random& random) {
  crypto::SecretBytes scalar(crypto::p256::kScalarSize);
  // Rejection sampling keeps the scalar uniform in 1 .. n-1.
  do {
    // A random-source failure aborts. A scalar outside the range only draws again, with no limit
    // on the number of attempts.
    if (auto filled = random.fill(scalar); !filled) return fail("random", filled.error());
  } while (!crypto::p256::valid_scalar(crypto::view(scalar)));
  auto signer = crypto::p256::SigningKey::from_scalar(crypto::view(scalar));
  if (!signer) return fail("software key");
  return DeviceKey(SoftwareDeviceKey{std::move(scalar), std::move(*signer)});
}

const std::string& DeviceKey::public_key() const {
  // A platform key returns the public key checked when it was opened; a software key asks its
  // signer.
  if (const auto* key = std::get_if<PlatformDeviceKey>(&held_)) return key->public_key;
  return std::get<SoftwareDeviceKey>(held_).signer.public_key();
}

Result<DeviceKey> create_device_key(KeyServices& services, std::optional<std::string_view> tpm_required) {
  auto name = new_key_name(services.random);
  if (!name) return fail(name.error());
  auto platform_key = create_platform_key(services.provider, std::move(*name));
  if (platform_key) return std::move(*platform_key);
  // Any platform failure, a failed self-test included, falls back to a software key unless
  // tpm_required is exactly "1". Any other value, or none, allows the fallback.
  if (tpm_required == "1") return fail("TPM required", platform_key.error());
  return create_software_key(services.random);
}

crypto::SecretBytes stored_form(const DeviceKey& key) {
  if (const auto* software = key.software()) {
    auto der = crypto::p256::encode_pkcs8(crypto::view(software->scalar), software->signer.public_key());
    // A failed PKCS#8 encoding gives an empty stored form.
    return der ? std::move(*der) : crypto::SecretBytes();
  }
  // A platform key stores only the prefix and its name; the key itself stays in the provider.
  crypto::SecretBytes bytes = crypto::secret_of(kStoredPlatformPrefix);
  const std::string& name = key.platform()->name;
  bytes.insert(bytes.end(), name.begin(), name.end());
  return bytes;
}

Result<DeviceKey> device_key_from_stored_form(platform::KeyProvider& provider, std::string_view bytes) {
  // Anything that does not start with the platform prefix is parsed as PKCS#8. Both paths report a
  // malformed form with the same kMalformed text.
  if (bytes.starts_with(kStoredPlatformPrefix)) {
    const std::string_view name = bytes.substr(kStoredPlatformPrefix.size());
    if (!valid_utf8(name)) return fail(std::string(kMalformed));
    auto key = platform_key::open_platform_key(provider, name);
    if (!key) return fail(key.error());
    // The public key is read again from the reopened key on each load rather than stored.
    auto public_key = decoded_public_key(*key);
    if (!public_key) return fail(public_key.error());
    return DeviceKey(PlatformDeviceKey{std::move(*key), std::move(*public_key), std::string(name)});
  }
  auto scalar = crypto::p256::decode_pkcs8(bytes);
  if (!scalar) return fail(std::string(kMalformed));
  auto signer = crypto::p256::SigningKey::from_scalar(crypto::view(*scalar));
  if (!signer) return fail(std::string(kMalformed));
  return DeviceKey(SoftwareDeviceKey{std::move(*scalar), std::move(*signer)});
}

Result<DeviceKey> load_device_key(KeyServices& services, const std::filesystem::path& path) {
  // The file is read through the protector before its bytes are parsed.
  auto bytes = key_protection::read_protected_key_file(services.protector, path);
  if (!bytes) return fail(bytes.error());
  return device_key_from_stored_form(services.provider, crypto::view(*bytes));
}

// Drops the key without deleting a platform key from its provider, unlike discard_device_key.
void release_platform_key(DeviceKey key) {
  // The members free themselves: the handle closes, the scalar's memory is overwritten.
  (void)key;
}

void discard_device_key(DeviceKey key) {
  // A software key has nothing outside memory to delete. The result of a platform deletion is
  // ignored.
  if (auto* platform = key.platform()) (void)platform->key.provider_key().delete_key();
}

Result<std::string> sign_with_device_key(DeviceKey& key, std::string_view message) {
  // A software key signs the whole message. A platform key signs its SHA-256 hash, and the
  // returned values are checked before use.
  if (auto* software = key.software()) return software->signer.sign(message);
  auto signature = platform_key::platform_sign_hash(key.platform()->key, view_of(crypto::sha256(message)));
  if (!signature) return fail(signature.error());
  if (!crypto::p256::valid_signature_values(*signature)) return fail("platform signature malformed");
  return signature;
}

}  // namespace kvx::device_key
