#pragma once
// Where a signature lies in a file: the appended form of programs and libraries, or the last ar
// member `_kvxsig` of a Debian package, whose DER CMS SignedData covers the bytes before the
// member's header (dpkg and apt pass over a trailing member whose name starts with "_").
#include <cstdint>
#include <expected>
#include <string_view>

#include "integrity/file_signature.h"
#include "platform/read_only_file.h"

namespace kvx::integrity {

inline constexpr std::string_view kArMagic = "!<arch>\n";
inline constexpr std::string_view kPackageSignatureMember = "_kvxsig";
inline constexpr std::size_t kArHeaderSize = 60;
// A signature holds a few certificates; a claimed length beyond this is no signature of ours (and
// must not make the check read a whole package into memory).
inline constexpr std::uint32_t kMaxSignatureBytes = 1u << 20;

struct SignatureSpan {
  std::uint64_t content_length = 0;  // the signed bytes are the file's first ones
  std::uint64_t offset = 0;          // of the DER signature
  std::uint32_t length = 0;
};

// The appended form: the file's bytes, the signature, the 12-byte trailer, kSignatureMarker.
std::expected<SignatureSpan, SignatureStatus> find_appended_signature(const platform::ReadOnlyFile& file);

// The package form. Every member header is read from the archive's start: a malformed one, bytes
// after the last member, a `_kvxsig` member that is not last, appears twice, is empty or larger
// than kMaxSignatureBytes, or no such member at all is no signature.
std::expected<SignatureSpan, SignatureStatus> find_package_signature(const platform::ReadOnlyFile& file);

}  // namespace kvx::integrity
