#pragma once
// The model store: state.json naming the active and the previous model and the rollback floor, and
// one encrypted file per installed model in its `models` folder. It is the only door through which
// models are installed.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "crypto/secret_bytes.h"
#include "json/writer.h"
#include "platform/random.h"
#include "versions/version.h"

namespace kvx::model_store {

inline constexpr std::string_view kModelFileMagic = "KVXM1";
inline constexpr std::size_t kMaxModelFileBytes = 64u << 20;
inline constexpr std::size_t kMaxStateFileBytes = 64u << 10;

struct ModelDescriptor {
  std::string file;  // a plain name inside `models`, never a path
  versions::Version version;
  std::string sha256;  // of the plain model bytes, 64 lower-case hex characters
  bool operator==(const ModelDescriptor&) const = default;
};

struct ModelState {
  std::optional<ModelDescriptor> active;
  std::optional<ModelDescriptor> previous;
  std::optional<versions::Version> last_accepted;
  bool operator==(const ModelState&) const = default;
};

// Protects and recovers the 32-byte data key of one model file.
using WrapModelKey = std::function<Result<std::string>(std::string_view key)>;
using UnwrapModelKey = std::function<Result<crypto::SecretBytes>(std::string_view wrapped)>;

struct ModelStore {
  std::filesystem::path root;
  WrapModelKey wrap;
  UnwrapModelKey unwrap;
};

std::filesystem::path state_path(const std::filesystem::path& root);
std::filesystem::path models_folder(const std::filesystem::path& root);

// Never fails: each field that cannot be read is absent on its own.
ModelState load_model_state(const std::filesystem::path& root);
// The bare operating-system error of the atomic, flushed write.
Status save_model_state(const std::filesystem::path& root, const ModelState& state);

json::Value model_descriptor_to_json(const std::optional<ModelDescriptor>& descriptor);
// Nothing for a missing value or one that breaks a rule; a file name never leaves `models`.
std::optional<ModelDescriptor> parse_model_descriptor(const nlohmann::json* value);

// The authenticated plain bytes, or nothing; why it failed is never told.
std::optional<crypto::SecretBytes> open_model_blob(const ModelStore& store, const ModelDescriptor& descriptor);
// The same for the bytes of a model file already read.
std::optional<crypto::SecretBytes> decrypt_model_file(std::string_view file, const ModelDescriptor& descriptor,
                                                      const UnwrapModelKey& unwrap);

// Why a model file or the state could not be written: the bare operating-system error of a write,
// or the text of another step.
struct StoreFailure {
  enum class Kind { os, other };
  Kind kind = Kind::other;
  std::string text;
};
template <class T>
using StoreResult = std::expected<T, StoreFailure>;

// Encrypts the plain model under a new data key into `models`/<identifier>-<version>.onnx and
// returns its descriptor. Other failures: "invalid model identifier" for one that would leave
// `models`, "random key", "random nonce", the wrap operation's text, "encrypt", "wrapped key too long".
StoreResult<ModelDescriptor> write_model_file(const ModelStore& store, std::string_view identifier,
                                              const versions::Version& version, std::string_view plain,
                                              platform::Random& random);

// Installs an accepted model over `base`, the state read just before: writes its file, then makes
// it the active one with base's active one as previous and its version as the rollback floor, and
// deletes the file of base's previous one when neither new descriptor names it (a failed deletion
// only leaves the file). Returns the saved state. A file whose state failed to save stays behind,
// named by no descriptor.
StoreResult<ModelState> install_model(const ModelStore& store, const ModelState& base, std::string_view identifier,
                                      const versions::Version& version, std::string_view plain,
                                      platform::Random& random);

// After the active file failed to open: saves {previous, none, last_accepted} and then deletes the
// failed active file, which no descriptor names any more (a failed deletion only leaves the file).
// `state` has a previous descriptor. The bare operating-system error of the save.
Status fall_back_to_previous(const ModelStore& store, const ModelState& state);

}  // namespace kvx::model_store
