#pragma once
// Persisted TPM keys: each key is a file `root`/keys/<name>.tpmkey holding the key's public and
// TPM-wrapped private areas under an ECC P-256 storage primary of the owner hierarchy.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/key_provider.h"

namespace kvx::platform::os {

// The only connection production uses: the kernel's resource manager. The library's own search
// would fall back to a simulator on 127.0.0.1 that any user can start.
inline constexpr const char* kTpmConnection = "device:/dev/tpmrm0";

// How long the TPM may take to answer one command. Long enough for an RSA key generation on a slow
// chip; a TPM that does not answer in time fails the call, so the caller's fallback follows.
inline constexpr std::chrono::milliseconds kTpmResponseTimeout{8000};

// `connection` is a TCTI connection string ("device:/dev/tpmrm0", "swtpm:host=...,port=...").
// Silences the library's logging for the whole process before its first use.
std::unique_ptr<KeyProvider> make_tpm_key_provider(std::string connection, std::filesystem::path root,
                                                   std::chrono::milliseconds response_timeout = kTpmResponseTimeout);

}  // namespace kvx::platform::os
