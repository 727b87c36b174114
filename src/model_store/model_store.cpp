/*
 * Keeps encrypted model files in a models folder, with a state.json that names the active and
 * previous models and the last accepted version. install_model writes a new sealed file, then
 * saves a state whose previous is the old active model, and only then removes the older previous
 * file; fall_back_to_previous makes the previous model active. Each file is the magic, a two-byte
 * big-endian wrapped-key length, the wrapped key, the GCM nonce and the ciphertext sealed with the
 * file name as associated data. decrypt_model_file takes that layout apart and checks the
 * plaintext digest.
 */
#include "model_store/model_store.h"

#include <array>
#include <cstdint>

#include "crypto/aes_gcm.h"
#include "crypto/hash.h"
#include "data_folder/log_files.h"
#include "json/reader.h"
#include "platform/fs.h"
#include "versions/names.h"

namespace kvx::model_store {
namespace fs = std::filesystem;
namespace {

// Two bytes of length limit the wrapped key to 65535 bytes.
constexpr std::size_t kLengthSize = 2;

std::optional<versions::Version> version_of(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto version = versions::parse_version(value->get_ref<const std::string&>());
  if (!version) return std::nullopt;
  return *version;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}


// A plain name inside `models`: no separator of either system, no "..".
bool plain_file_name(std::string_view name) {
  return name.find_first_of("/\\") == std::string_view::npos && name.find("..") == std::string_view::npos;
}

}  // namespace

fs::path state_path(const fs::path& root) { return root / "state.json"; }
fs::path models_folder(const fs::path& root) { return root / "models"; }

// A missing or mistyped member, or a file name that would leave models, makes the whole descriptor
// absent rather than partly filled.
std::optional<ModelDescriptor> parse_model_descriptor(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const auto* file = member(*value, "file");
  if (file == nullptr || !file->is_string()) return std::nullopt;
  const auto& name = file->get_ref<const std::string&>();
  if (!plain_file_name(name)) return std::nullopt;
  const auto version = version_of(member(*value, "version"));
  if (!version) return std::nullopt;
  const auto* sha256 = member(*value, "sha256");
  if (sha256 == nullptr || !sha256->is_string()) return std::nullopt;
  return ModelDescriptor{name, *version, sha256->get<std::string>()};
}

json::Value model_descriptor_to_json(const std::optional<ModelDescriptor>& descriptor) {
  // An absent descriptor is written as JSON null, so state.json always carries all three keys.
  if (!descriptor) return nullptr;
  auto object = json::Value::object();
  object.set("file", descriptor->file).set("sha256", descriptor->sha256).set("version", descriptor->version.text());
  return object;
}

// A missing, oversized, unreadable or non-object file gives an empty state: no active model and no
// floor. Each member is parsed on its own, so a damaged active entry does not drop last_accepted.
ModelState load_model_state(const fs::path& root) {
  ModelState state;
  auto text = platform::read_whole_file(state_path(root), kMaxStateFileBytes);
  if (!text) return state;
  const auto value = json::parse_text(*text);
  if (!value.is_object()) return state;
  state.active = parse_model_descriptor(member(value, "active"));
  state.previous = parse_model_descriptor(member(value, "previous"));
  state.last_accepted = version_of(member(value, "last_accepted"));
  return state;
}

Status save_model_state(const fs::path& root, const ModelState& state) {
  auto object = json::Value::object();
  object.set("active", model_descriptor_to_json(state.active))
      .set("last_accepted", state.last_accepted ? json::Value(state.last_accepted->text()) : json::Value())
      .set("previous", model_descriptor_to_json(state.previous));
  // Written atomically, so a failed save leaves the earlier state.json in place.
  return data_folder::write_atomic(state_path(root), object.dump());
}

std::optional<crypto::SecretBytes> open_model_blob(const ModelStore& store, const ModelDescriptor& descriptor) {
  const auto bytes = platform::read_whole_file(models_folder(store.root) / descriptor.file, kMaxModelFileBytes);
  if (!bytes) return std::nullopt;
  return decrypt_model_file(*bytes, descriptor, store.unwrap);
}

std::optional<crypto::SecretBytes> decrypt_model_file(std::string_view file, const ModelDescriptor& descriptor,
                                                      const UnwrapModelKey& unwrap) {
  if (!file.starts_with(kModelFileMagic)) return std::nullopt;
  const auto after_magic = file.substr(kModelFileMagic.size());
  if (after_magic.size() < kLengthSize) return std::nullopt;
  // Big-endian: the bytes 0x01 0x02 give a wrapped key of 258 bytes.
  const std::size_t wrapped_size = static_cast<std::uint8_t>(after_magic[0]) << 8 | static_cast<std::uint8_t>(after_magic[1]);
  // Only the wrapped key and the nonce need to fit here; a sealed part that is too short fails in
  // the GCM open.
  if (after_magic.size() < wrapped_size + kLengthSize + crypto::kGcmNonceSize) return std::nullopt;
  const auto wrapped = after_magic.substr(kLengthSize, wrapped_size);
  const auto nonce = after_magic.substr(kLengthSize + wrapped_size, crypto::kGcmNonceSize);
  const auto sealed = after_magic.substr(kLengthSize + wrapped_size + crypto::kGcmNonceSize);

  auto key = unwrap(wrapped);
  if (!key || key->size() != crypto::kAesKeySize) return std::nullopt;  // SecretBytes wipes itself
  // The file name is the associated data, so a file opened under a descriptor naming a different
  // file fails authentication.
  auto plain = crypto::aes_256_gcm_open(crypto::view(*key), nonce, descriptor.file, sealed);
  key->clear();
  if (!plain) return std::nullopt;
  // The digest is compared as written: an upper-case digest never matches.
  if (crypto::sha256_hex(crypto::view(*plain)) != descriptor.sha256) return std::nullopt;
  return plain;
}

StoreResult<ModelDescriptor> write_model_file(const ModelStore& store, std::string_view identifier,
                                              const versions::Version& version, std::string_view plain,
                                              platform::Random& random) {
  const auto other = [](std::string text) { return std::unexpected(StoreFailure{StoreFailure::Kind::other, std::move(text)}); };
  // Example: identifier "tiny" at version 1.2.0 gives "tiny-1.2.0.onnx" when the version's text is
  // "1.2.0".
  const std::string name = std::string(identifier) + "-" + version.text() + ".onnx";
  // The door itself keeps every model file inside `models`.
  if (!plain_file_name(name)) return other("invalid model identifier");
  // Every file gets a fresh key and nonce from random.
  crypto::SecretBytes key(crypto::kAesKeySize);
  std::array<std::uint8_t, crypto::kGcmNonceSize> nonce{};
  if (!random.fill(key)) return other("random key");
  if (!random.fill(nonce)) return other("random nonce");
  auto wrapped = store.wrap(crypto::view(key));
  if (!wrapped) return other(std::move(wrapped.error()));
  const std::string_view nonce_bytes{reinterpret_cast<const char*>(nonce.data()), nonce.size()};
  auto sealed = crypto::aes_256_gcm_seal(crypto::view(key), nonce_bytes, name, plain);
  // The key is cleared before any later return.
  key.clear();
  if (!sealed) return other("encrypt");
  // Checked before writing, so the wrapped key's length fits the two-byte field.
  if (wrapped->size() > 0xFFFF) return other("wrapped key too long");

  std::string file;
  file.reserve(kModelFileMagic.size() + kLengthSize + wrapped->size() + nonce.size() + sealed->size());
  file.append(kModelFileMagic);
  file.push_back(static_cast<char>(wrapped->size() >> 8));
  file.push_back(static_cast<char>(wrapped->size() & 0xFF));
  file.append(*wrapped).append(nonce_bytes).append(*sealed);
  if (auto written = data_folder::write_atomic(models_folder(store.root) / name, file); !written) {
    return std::unexpected(StoreFailure{StoreFailure::Kind::os, std::move(written.error())});
  }
  // The digest is taken over the plaintext, which is what decrypt_model_file checks after opening.
  return ModelDescriptor{name, version, crypto::sha256_hex(plain)};
}

StoreResult<ModelState> install_model(const ModelStore& store, const ModelState& base, std::string_view identifier,
                                      const versions::Version& version, std::string_view plain,
                                      platform::Random& random) {
  auto descriptor = write_model_file(store, identifier, version, plain, random);
  if (!descriptor) return std::unexpected(std::move(descriptor.error()));
  // The new file becomes active, the old active becomes previous, and the installed version
  // becomes the floor.
  ModelState next{std::move(*descriptor), base.active, version};
  // The state is saved only after the file is written, so state.json names the new file only once
  // it is on disk.
  if (auto saved = save_model_state(store.root, next); !saved) {
    return std::unexpected(StoreFailure{StoreFailure::Kind::os, std::move(saved.error())});
  }
  // The old previous file is deleted only after the new state is saved, and only when neither new
  // entry names it, as happens when the same name is installed again; a failed delete is ignored.
  if (base.previous) {
    const std::optional<ModelDescriptor>* kept[] = {&next.active, &next.previous};
    const auto name_of = [](const std::optional<ModelDescriptor>* d) {
      return *d ? std::optional<std::string>((*d)->file) : std::nullopt;
    };
    if (!versions::contains_name(kept, base.previous->file, name_of)) {
      (void)platform::remove_file(models_folder(store.root) / base.previous->file);
    }
  }
  return next;
}

Status fall_back_to_previous(const ModelStore& store, const ModelState& state) {
  // Previous becomes active, with no previous, while the floor stays, so older versions are still
  // refused.
  if (auto saved = save_model_state(store.root, {state.previous, std::nullopt, state.last_accepted}); !saved) {
    return saved;
  }
  // The old active file is removed unless it is the same file as the one now active.
  if (state.active && state.active->file != state.previous->file) {
    (void)platform::remove_file(models_folder(store.root) / state.active->file);
  }
  return {};
}

}  // namespace kvx::model_store
