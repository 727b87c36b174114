#pragma once
// Enrollment: an activation code becomes a device identity. The folder and its writability are
// checked before anything is made; the server's answer is kept in a protected pending file before
// the identity files are committed, so an interrupted run is finished later without the server.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "data_folder/device_files.h"
#include "device_key/device_key.h"

namespace kvx::enrollment {

inline constexpr std::string_view kAlreadyEnrolled = "this PC is already enrolled";
inline constexpr std::string_view kCodeMalformed = "enrollment code malformed";
inline constexpr std::string_view kMalformedResponse = "malformed response";
inline constexpr std::string_view kEnrollmentPath = "/v1/enrollment/complete";
// Room for a certificate near the service's read bound, JSON-escaped, and the ids beside it, so
// that an answer over the readers' bounds is refused for what it holds.
inline constexpr std::size_t kEnrollmentAnswerLimit = 2 * data_folder::kMaxDeviceCertificateBytes + 16 * 1024;
// Written to each temporary file of the commit before anything is created.
inline constexpr std::string_view kPreflightText = "kvx-storage-preflight";
// Signed with a freshly stored key after reloading it.
inline constexpr std::string_view kDiskRoundTripText = "kvx-enrollment-disk-roundtrip-v1";

struct EnrollmentResponse {
  std::string device_id;
  std::string organization_id;
  std::string certificate_pem;
};

// The content of enrollment.pending.
struct PendingEnrollment {
  EnrollmentResponse response;
  std::string public_key_hex;  // 130 lower-case hex characters
};

// What enrollment uses besides the folder and the server.
struct EnrollmentServices {
  device_key::KeyServices& keys;
  std::optional<std::string> tpm_required;  // KVX_TPM_REQUIRED as read, nothing when unset
};

// 16 to 128 bytes, each printable ASCII without the blank.
bool valid_activation_code(std::string_view code);

// Builds the request, stores the key in the file, reloads it and checks it signs.
Result<std::string> prepare_enrollment_key(device_key::KeyServices& keys, const std::filesystem::path& key_file,
                                           device_key::DeviceKey& key);

// The one unsigned request: the code and the certificate request.
Result<EnrollmentResponse> complete_enrollment(std::string_view base_url, std::string_view code,
                                               std::string_view csr_pem);

// "malformed response" unless the three members are there as the server must send them;
// "malformed response: {cause}" for texts the service could not load (over its read bounds) or
// that hold control characters (ids and organization are printed and logged).
Result<EnrollmentResponse> parse_enrollment_response(const nlohmann::json& value);

// The compact JSON of enrollment.pending, and its reading ("malformed pending state" or
// "malformed response").
std::string pending_enrollment_text(const PendingEnrollment& pending);
Result<PendingEnrollment> parse_pending_enrollment(std::string_view text);

// The commit: organization, device_id, then the key and device.crt; the pending file goes last.
Status persist_enrollment(const std::filesystem::path& device_folder, const EnrollmentResponse& response);

// The whole enrollment in the device folder; the device id on success. The caller prints it.
Result<std::string> enroll_device(std::string_view code, const std::filesystem::path& device_folder,
                                  std::string_view base_url, EnrollmentServices& services);

}  // namespace kvx::enrollment
