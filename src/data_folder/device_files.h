#pragma once
// The identity files of the device folder that the service reads, and the most it reads of each.
// Enrollment refuses to store more than a reader takes, so what it stores always loads.
#include <cstddef>
#include <string_view>

namespace kvx::data_folder {

inline constexpr std::string_view kDeviceCertificateFile = "device.crt";
// A certificate chain is a few kilobytes; anything far larger is not one the server issued.
inline constexpr std::size_t kMaxDeviceCertificateBytes = 64 * 1024;

inline constexpr std::string_view kOrganizationFile = "organization";
inline constexpr std::size_t kMaxOrganizationBytes = 4096;

}  // namespace kvx::data_folder
