#pragma once
// The device's PKCS#10 certificate request: subject CN=kvx-device (a UTF8String), the device
// key's public key, one empty extension request, signed ecdsa-with-SHA256 through the device key
// (so a TPM key signs it too), as PEM text with LF line ends.
#include <string>
#include <string_view>

#include "common/result.h"
#include "device_key/device_key.h"

namespace kvx::device_csr {

inline constexpr std::string_view kSubjectCommonName = "kvx-device";

// The PEM text, or "subject", "csr builder", "csr signing failed", "csr encoding failed".
Result<std::string> build_device_csr(device_key::DeviceKey& key);

// PEM with 64-column Base64 lines, each line ended by one line feed.
std::string pem_encode(std::string_view der, std::string_view label);

}  // namespace kvx::device_csr
