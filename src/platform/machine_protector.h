#pragma once
// Binding secrets to this computer (machine-scope data protection): a blob made here opens only
// here, and only with the entropy label it was made with.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "crypto/secret_bytes.h"

namespace kvx::platform {

class MachineProtector {
 public:
  virtual ~MachineProtector() = default;
  // Errors are operating-system error texts.
  virtual Result<std::string> protect(std::string_view plain, std::string_view entropy) = 0;
  // Any failure (wrong machine, wrong entropy, altered blob, no machine secret) is nothing.
  virtual std::optional<crypto::SecretBytes> unprotect(std::string_view blob, std::string_view entropy) = 0;
};

}  // namespace kvx::platform
