/*
 * Finds where a file's CMS signature lies and returns its span: where the signed content ends,
 * where the DER bytes start, and how long they are. The appended form reads one fixed tail made of
 * a 12-byte trailer and the marker text. The package form walks every member header of an ar
 * archive and accepts the signature member only as the last one. A malformed layout reads as
 * no_signature, and a failed read as unreadable.
 */
#include "integrity/signature_location.h"

#include <array>
#include <optional>

namespace kvx::integrity {
namespace {

// The trailer: algorithm, hash, id type, signer length, key id length, 3 pad bytes, then the
// signature's length (4 bytes, big-endian). Only the CMS id type is ours, with the rest zero.
constexpr std::size_t kTrailerSize = 12;
constexpr unsigned char kIdTypeCms = 2;

// The fixed fields of an ar member header.
struct Field {
  std::size_t at;
  std::size_t width;
};
constexpr Field kName{0, 16};
constexpr Field kNumbers[] = {{16, 12}, {28, 6}, {34, 6}, {40, 8}};  // date, owner, group, mode
constexpr Field kSize{48, 10};
constexpr std::string_view kHeaderEnd = "`\n";

std::string_view field(std::string_view header, Field f) { return header.substr(f.at, f.width); }

// Digits, then spaces up to the field's end; at least one digit when required.
std::optional<std::uint64_t> decimal(std::string_view text, bool required) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  if (required && i == 0) return std::nullopt;
  for (; i < text.size(); ++i) {
    if (text[i] != ' ') return std::nullopt;
  }
  return value;
}

bool names_signature(std::string_view name) {
  // The 16-byte name field is padded with spaces, so only spaces may follow the member name; a
  // longer name that shares the prefix does not match.
  return name.starts_with(kPackageSignatureMember) &&
         name.find_first_not_of(' ', kPackageSignatureMember.size()) == std::string_view::npos;
}

}  // namespace

std::expected<SignatureSpan, SignatureStatus> find_appended_signature(const platform::ReadOnlyFile& file) {
  const std::size_t tail_size = kTrailerSize + kSignatureMarker.size();
  if (file.size() < tail_size) return std::unexpected(SignatureStatus::no_signature);
  std::array<char, kTrailerSize + kSignatureMarker.size()> tail{};
  if (!file.read_at(file.size() - tail_size, tail.data(), tail.size())) {
    return std::unexpected(SignatureStatus::unreadable);
  }
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  // The trailer's first eight bytes must all be zero, except the id type at index 2.
  const bool cms_form = t[0] == 0 && t[1] == 0 && t[2] == kIdTypeCms && t[3] == 0 && t[4] == 0 && t[5] == 0 &&
                        t[6] == 0 && t[7] == 0;
  if (std::string_view(tail.data() + kTrailerSize, kSignatureMarker.size()) != kSignatureMarker || !cms_form) {
    return std::unexpected(SignatureStatus::no_signature);
  }
  // Big-endian, so the bytes 00 00 01 F4 give 500.
  const std::uint32_t length = std::uint32_t{t[8]} << 24 | std::uint32_t{t[9]} << 16 | std::uint32_t{t[10]} << 8 | t[11];
  // The subtraction cannot wrap, because the check above guarantees that the file is at least
  // tail_size long.
  if (length == 0 || length > kMaxSignatureBytes || length > file.size() - tail_size) {
    return std::unexpected(SignatureStatus::no_signature);
  }
  // For a 10000-byte file, the tail is 12 + 28 = 40 bytes; with length 500 the blob starts at
  // 9460. The signed content runs from 0 to that same offset, so both fields hold it.
  const std::uint64_t offset = file.size() - tail_size - length;
  return SignatureSpan{offset, offset, length};
}

std::expected<SignatureSpan, SignatureStatus> find_package_signature(const platform::ReadOnlyFile& file) {
  const auto none = std::unexpected(SignatureStatus::no_signature);
  std::array<char, kArHeaderSize> buffer{};
  if (file.size() < kArMagic.size()) return none;
  if (!file.read_at(0, buffer.data(), kArMagic.size())) return std::unexpected(SignatureStatus::unreadable);
  if (std::string_view(buffer.data(), kArMagic.size()) != kArMagic) return none;

  std::optional<SignatureSpan> found;
  std::uint64_t position = kArMagic.size();
  while (position < file.size()) {
    // Nothing may follow the signature, and every member must be whole.
    if (found || file.size() - position < kArHeaderSize) return none;
    if (!file.read_at(position, buffer.data(), buffer.size())) return std::unexpected(SignatureStatus::unreadable);
    const std::string_view header(buffer.data(), buffer.size());
    const auto size = decimal(field(header, kSize), true);
    // The header must end in the backquote-newline pair, and its size field needs at least one
    // digit.
    if (header.substr(kArHeaderSize - kHeaderEnd.size()) != kHeaderEnd || !size) return none;
    for (const Field f : kNumbers) {
      if (!decimal(field(header, f), false)) return none;
    }
    const std::uint64_t data = position + kArHeaderSize;
    // Members are padded to an even length.
    const std::uint64_t padded = *size + (*size & 1);
    // The check above left at least a full header past position, so data never exceeds the file
    // size and this subtraction cannot wrap.
    if (padded > file.size() - data) return none;
    if (names_signature(field(header, kName))) {
      if (*size == 0 || *size > kMaxSignatureBytes) return none;
      if (*size & 1) {
        char pad = 0;
        if (!file.read_at(data + *size, &pad, 1)) return std::unexpected(SignatureStatus::unreadable);
        if (pad != '\n') return none;
      }
      // The signed content ends where this member's header begins, so the signature member's own
      // header is not covered.
      found = SignatureSpan{position, data, static_cast<std::uint32_t>(*size)};
    }
    position = data + padded;
  }
  if (!found) return none;
  return *found;
}

}  // namespace kvx::integrity
