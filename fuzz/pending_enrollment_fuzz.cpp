// The plain content of enrollment.pending: whatever its bytes, reading gives a pending
// enrollment whose texts meet the response rules (within the service's read bounds, no control
// characters in the ids), or one of the reader's error texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "data_folder/device_files.h"
#include "enrollment/enrollment.h"
#include "platform/linux/dynamic_library.h"
#include "unicode/icu.h"

// The ids' format-character check opens ICU as the agent does.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kvx::unicode::use_library_loader(kvx::platform::os::system_library_loader());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto pending = kvx::enrollment::parse_pending_enrollment(text);
  if (pending) {
    if (pending->response.device_id.empty() || pending->response.organization_id.empty() ||
        !pending->response.certificate_pem.starts_with("-----BEGIN CERTIFICATE-----") ||
        pending->response.certificate_pem.size() > kvx::data_folder::kMaxDeviceCertificateBytes ||
        pending->response.organization_id.size() > kvx::data_folder::kMaxOrganizationBytes ||
        kvx::has_control_character(pending->response.device_id) ||
        kvx::has_control_character(pending->response.organization_id)) {
      std::abort();
    }
    // What is written back reads back the same.
    const auto again = kvx::enrollment::parse_pending_enrollment(kvx::enrollment::pending_enrollment_text(*pending));
    if (!again || again->response.device_id != pending->response.device_id ||
        again->public_key_hex != pending->public_key_hex) {
      std::abort();
    }
  } else if (pending.error() != "malformed pending state" && !pending.error().starts_with("malformed response")) {
    std::abort();
  }
  return 0;
}
