/*
 * Wraps and unwraps the data keys of model files, and binds both operations to a ModelStore.
 * Wrapping tries the machine's platform key first and marks its output with the tag. Unwrapping
 * uses that tag to take the same path back, so a blob's form is fixed when it is written.
 */
#include "model_store/model_keys.h"

#include "key_protection/key_protection.h"
#include "platform/fs.h"
#include "platform_key/platform_key.h"

namespace kvx::model_store {

Result<std::string> wrap_model_dek(platform::KeyProvider& provider, platform::MachineProtector& protector,
                                   std::string_view key) {
  // Any failure to open or create the key, or to encrypt, falls through to data protection below.
  if (auto platform_key = platform_key::open_or_create_platform_key(provider, kModelPlatformKeyName, true)) {
    if (auto cipher = platform_key::platform_crypt(*platform_key, key, platform_key::Crypt::encrypt)) {
      // The blob is the tag followed directly by the raw ciphertext.
      std::string wrapped(kPlatformWrapTag);
      wrapped.append(crypto::view(*cipher));
      return wrapped;
    }
  }
  return key_protection::dpapi_protect(protector, key, key_protection::kModelKeyLabel);
}

Result<crypto::SecretBytes> unwrap_model_dek(platform::KeyProvider& provider, platform::MachineProtector& protector,
                                             std::string_view wrapped) {
  if (wrapped.starts_with(kPlatformWrapTag)) {
    auto platform_key = platform_key::open_platform_key(provider, kModelPlatformKeyName);
    if (!platform_key) return fail(platform_key.error());
    // Only the bytes after the tag are decrypted.
    return platform_key::platform_crypt(*platform_key, wrapped.substr(kPlatformWrapTag.size()),
                                        platform_key::Crypt::decrypt);
  }
  // Any blob without the tag is taken as data-protection output.
  return key_protection::dpapi_unprotect(protector, wrapped, key_protection::kModelKeyLabel);
}

ModelStore new_model_store(std::filesystem::path root, platform::KeyProvider& provider,
                           platform::MachineProtector& protector) {
  // The lambdas capture provider and protector by reference, so the store must not outlive them.
  return ModelStore{
      std::move(root),
      [&provider, &protector](std::string_view key) { return wrap_model_dek(provider, protector, key); },
      [&provider, &protector](std::string_view wrapped) { return unwrap_model_dek(provider, protector, wrapped); },
  };
}

Result<ModelStore> open_model_store(std::filesystem::path root, platform::KeyProvider& provider,
                                    platform::MachineProtector& protector) {
  // Fails before any store is built when the folder cannot be created.
  if (auto created = platform::create_directories(models_folder(root)); !created) return fail(created.error());
  return new_model_store(std::move(root), provider, protector);
}

}  // namespace kvx::model_store
