#pragma once
// The .tpmkey file: magic, the algorithm (big-endian), the marshalled public area, the marshalled
// private area (wrapped by the TPM, useless elsewhere).
#include <tss2/tss2_tpm2_types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/key_provider.h"

namespace kvx::platform::os {

inline constexpr std::array<std::uint8_t, 4> kKeyFileMagic = {'K', 'V', 'X', 'K'};
inline constexpr std::size_t kMaxKeyFileSize = 4096;

struct StoredKey {
  TPM2B_PUBLIC public_area{};
  TPM2B_PRIVATE private_area{};
};

std::string key_file_bytes(const StoredKey& key);
// kKeyBadData for anything but one whole key file of an ECC or RSA key, exactly as key_file_bytes
// writes it.
KeyResult<StoredKey> parse_key_file(std::string_view bytes);

}  // namespace kvx::platform::os
