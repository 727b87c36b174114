#include "platform/linux/tpm/tpm_key_file.h"

#include <tss2/tss2_mu.h>

#include <algorithm>
#include <cstring>

namespace kvx::platform::os {

std::string key_file_bytes(const StoredKey& key) {
  std::string bytes(kMaxKeyFileSize, '\0');
  auto* buffer = reinterpret_cast<std::uint8_t*>(bytes.data());
  std::memcpy(buffer, kKeyFileMagic.data(), kKeyFileMagic.size());
  std::size_t offset = kKeyFileMagic.size();
  Tss2_MU_UINT16_Marshal(key.public_area.publicArea.type, buffer, bytes.size(), &offset);
  Tss2_MU_TPM2B_PUBLIC_Marshal(&key.public_area, buffer, bytes.size(), &offset);
  Tss2_MU_TPM2B_PRIVATE_Marshal(&key.private_area, buffer, bytes.size(), &offset);
  bytes.resize(offset);
  return bytes;
}

KeyResult<StoredKey> parse_key_file(std::string_view bytes) {
  const auto* buffer = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (bytes.size() < kKeyFileMagic.size() || !std::equal(kKeyFileMagic.begin(), kKeyFileMagic.end(), buffer)) {
    return std::unexpected(kKeyBadData);
  }
  std::size_t offset = kKeyFileMagic.size();
  StoredKey key;
  std::uint16_t algorithm = 0;
  if (Tss2_MU_UINT16_Unmarshal(buffer, bytes.size(), &offset, &algorithm) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PUBLIC_Unmarshal(buffer, bytes.size(), &offset, &key.public_area) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Unmarshal(buffer, bytes.size(), &offset, &key.private_area) != TSS2_RC_SUCCESS ||
      offset != bytes.size()) {
    return std::unexpected(kKeyBadData);
  }
  const TPMI_ALG_PUBLIC type = key.public_area.publicArea.type;
  if (algorithm != type || (type != TPM2_ALG_ECC && type != TPM2_ALG_RSA)) return std::unexpected(kKeyBadData);
  // The library does not hold a sized area to its size field (an empty public area reads as a key
  // of whatever type follows); only the file this key writes is its file.
  if (key_file_bytes(key) != bytes) return std::unexpected(kKeyBadData);
  return key;
}

}  // namespace kvx::platform::os
