#pragma once
// The data keys of model files: wrapped by the machine's platform key ("TPM1" form) or, when that
// key cannot be used, by machine-scope data protection under the model-key label.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "crypto/secret_bytes.h"
#include "model_store/model_store.h"
#include "platform/key_provider.h"
#include "platform/machine_protector.h"

namespace kvx::model_store {

inline constexpr std::string_view kModelPlatformKeyName = "PON-imwiy-uabr-esd";
inline constexpr std::string_view kPlatformWrapTag = "TPM1";

// Creates the platform key on first use; any platform failure falls back to data protection.
Result<std::string> wrap_model_dek(platform::KeyProvider& provider, platform::MachineProtector& protector,
                                   std::string_view key);
// A "TPM1" blob opens only with the platform key: no fallback for it.
Result<crypto::SecretBytes> unwrap_model_dek(platform::KeyProvider& provider, platform::MachineProtector& protector,
                                             std::string_view wrapped);

// The store at `root` with both operations bound to these providers, which must outlive it.
ModelStore new_model_store(std::filesystem::path root, platform::KeyProvider& provider,
                           platform::MachineProtector& protector);

// Creates the `models` folder (and any missing parent) and returns the store; the error is the
// bare operating-system error.
Result<ModelStore> open_model_store(std::filesystem::path root, platform::KeyProvider& provider,
                                    platform::MachineProtector& protector);

}  // namespace kvx::model_store
