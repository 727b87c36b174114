#include "integrity/file_signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/code_signing.h"
#include "support/temp_dir.h"

namespace kvx::integrity {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string invalid(const fs::path& path, const char* status) {
  return path.string() + ": signature not valid (0x" + status + ")";
}

void flip_byte(const fs::path& path, std::size_t at) {
  auto bytes = test::read_file(path);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  test::write_file(path, bytes);
}

TEST(SignerOrganization, EachKindOfFileAndSignature) {
  struct Case {
    const char* name;
    const char* leaf;  // nullptr: left unsigned
    std::function<void(const fs::path&)> change;
    const char* status;  // nullptr: the organization is the result
    const char* organization;
  };
  const auto nothing = [](const fs::path&) {};
  const Case cases[] = {
      {"good", "signer", nothing, nullptr, "Kestovane Oy"},
      {"another organization", "other-org", nothing, nullptr, "kestovane oy"},
      {"unsigned", nullptr, nothing, "800b0100", nullptr},
      {"a flipped byte in the content", "signer", [](const fs::path& p) { flip_byte(p, 3); }, "80096010", nullptr},
      {"a truncated trailer", "signer",
       [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); }, "800b0100", nullptr},
      {"a signature length beyond the file", "signer",
       [](const fs::path& p) { flip_byte(p, fs::file_size(p) - kSignatureMarker.size() - 4); }, "800b0100", nullptr},
      {"another id type", "signer",
       [](const fs::path& p) { flip_byte(p, fs::file_size(p) - kSignatureMarker.size() - 10); }, "800b0100", nullptr},
      {"an untrusted root", "untrusted", nothing, "800b0109", nullptr},
      {"a leaf without codeSigning", "no-usage", nothing, "800b0110", nullptr},
      {"an expired leaf", "expired", nothing, "800b0101", nullptr},
      {"a missing file", nullptr, [](const fs::path& p) { fs::remove(p); }, "80070002", nullptr},
      {"a link to a signed file", "signer",
       [](const fs::path& p) {
         fs::rename(p, p.string() + ".target");
         fs::create_symlink(p.string() + ".target", p);
       },
       "80070005", nullptr},
      {"a FIFO", nullptr,
       [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
       },
       "80070005", nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir / "kvx-agent";
    test::write_file(file, std::string("\x7f" "ELF program bytes\n", 19));
    if (c.leaf) test::sign_files(c.leaf, {file});
    c.change(file);
    const auto organization = signer_organization(file);
    if (c.status) {
      EXPECT_EQ(organization, std::unexpected(invalid(file, c.status))) << c.name;
    } else {
      EXPECT_EQ(organization, c.organization) << c.name;
    }
  }
}

TEST(SignerOrganization, AnEmptyFileAndOneShorterThanATrailerAreUnsigned) {
  TempDir dir;
  for (const std::string content : {"", "~Module signature appended~\n"}) {
    test::write_file(dir / "f", content);
    EXPECT_EQ(signer_organization(dir / "f"), std::unexpected(invalid(dir / "f", "800b0100")));
  }
}

TEST(SignerOrganization, ALargeFileIsCheckedWhole) {
  TempDir dir;
  const fs::path file = dir / "libbig.so";
  std::string content(3 * 1024 * 1024 + 17, 'x');
  test::write_file(file, content);
  test::sign_files("signer", {file});
  EXPECT_EQ(signer_organization(file), "Kestovane Oy");
  flip_byte(file, content.size() - 1);  // the last signed byte, past every read block
  EXPECT_EQ(signer_organization(file), std::unexpected(invalid(file, "80096010")));
}

}  // namespace
}  // namespace kvx::integrity
