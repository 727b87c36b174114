#pragma once
// The signer check of a program file or update package: a detached DER CMS SignedData over the
// file's first bytes (appended to a program or library, the last ar member of a Debian package),
// verified against the built-in code-signing roots, with the codeSigning usage required and no
// network.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kvx::integrity {

inline constexpr std::string_view kSignatureMarker = "~Module signature appended~\n";

// Why a signature is not valid, in the trust provider's codes the error texts carry.
enum class SignatureStatus : std::uint32_t {
  no_signature = 0x800b0100,
  digest_mismatch = 0x80096010,
  untrusted_root = 0x800b0109,
  wrong_usage = 0x800b0110,
  expired = 0x800b0101,
  missing_file = 0x80070002,
  unreadable = 0x80070005,
};

// Whether a signer is the expected organization, byte for byte. An empty setting names no signer,
// so even a certificate without an organization does not match it.
bool signer_matches(std::string_view found, std::string_view expected);

// "{path}: signature not valid (0x{status})".
std::string status_text(const std::filesystem::path& path, SignatureStatus status);

// Each gives the organization (O) of the certificate that signed the file, "" when it names none;
// or "{path}: signature not valid (0x{status})" or "{path}: no signer certificate".
// Programs and libraries: the appended form.
Result<std::string> signer_organization(const std::filesystem::path& path);
// Debian packages: the `_kvxsig` member; a package with an appended signature is unsigned.
Result<std::string> package_signer_organization(const std::filesystem::path& path);

}  // namespace kvx::integrity
