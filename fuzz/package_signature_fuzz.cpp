// Any file's bytes, read as a Debian package: a located signature is the last member, whole, of
// at most kMaxSignatureBytes, right after its header; the check gives an organization or one of
// the two failure texts for that path, and never more than that.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "integrity/file_signature.h"
#include "integrity/signature_location.h"
#include "platform/linux/process.h"

namespace {

// The one input file of this process, removed at exit.
struct InputFile {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("package_signature_fuzz." + std::to_string(kvx::platform::os::current_process_id()));
  ~InputFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvx::integrity;
  static const InputFile input;
  const auto& path = input.path;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto file = kvx::platform::ReadOnlyFile::open(path);
  if (!file) std::abort();
  if (const auto span = find_package_signature(*file)) {
    const std::uint64_t end = span->offset + span->length + span->length % 2;
    const std::string_view header(reinterpret_cast<const char*>(data) + span->content_length, kArHeaderSize);
    if (span->length == 0 || span->length > kMaxSignatureBytes || span->content_length < kArMagic.size() ||
        span->offset != span->content_length + kArHeaderSize || end != size ||
        !header.starts_with(kPackageSignatureMember)) {
      std::abort();
    }
  } else if (span.error() != SignatureStatus::no_signature) {
    std::abort();
  }
  const auto organization = package_signer_organization(path);
  if (!organization && organization.error() != path.string() + ": no signer certificate" &&
      !organization.error().starts_with(path.string() + ": signature not valid (0x")) {
    std::abort();
  }
  return 0;
}
