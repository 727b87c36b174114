// Any file's bytes, read as a file with an appended signature, give an organization or one of the
// two failure texts for that path, and never more than that.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "integrity/file_signature.h"
#include "platform/linux/process.h"

namespace {

// The one input file of this process, removed at exit.
struct InputFile {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("signed_file_fuzz." + std::to_string(kvx::platform::os::current_process_id()));
  ~InputFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const InputFile input;
  const auto& path = input.path;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto organization = kvx::integrity::signer_organization(path);
  if (!organization && organization.error() != path.string() + ": no signer certificate" &&
      !organization.error().starts_with(path.string() + ": signature not valid (0x")) {
    std::abort();
  }
  return 0;
}
