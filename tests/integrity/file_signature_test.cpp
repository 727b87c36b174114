/*
 * Checks the two signature readers. signer_organization reads a signature appended to a file in a
 * trailer that ends with a marker. package_signer_organization reads an ar archive whose last
 * member, _kvxsig, holds a signature over every byte before it, and find_package_signature gives
 * that member's span. Each reader returns the signer certificate's organization or invalid(file,
 * status), with a status code for each failure. The helpers sign files with fixture certificates,
 * so each certificate chain and each layout rule can be exercised.
 */
#include "integrity/file_signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "integrity/signature_location.h"
#include "signature_text.h"
#include "support/code_signing.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kvx::integrity {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Flips the lowest bit of one byte and rewrites the whole file.
void flip_byte(const fs::path& path, std::size_t at) {
  auto bytes = test::read_file(path);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  test::write_file(path, bytes);
}

// Each case writes a small program file, signs it with the named leaf certificate unless none is
// given, applies its change, and then expects either the organization or invalid(file, status).
TEST(SignerOrganization, EachKindOfFileAndSignature) {
  struct Case {
    const char* name;
    const char* leaf;  // nullptr: left unsigned
    std::function<void(const fs::path&)> change;
    const char* status;  // nullptr: the organization is the result
    const char* organization;
  };
  const auto nothing = [](const fs::path&) {};
  // The second organization comes back in its own lower case, so the text is returned as the
  // certificate holds it. Byte 3 lies in the signed content. Flipping the byte 4 before the marker
  // pushes the stored signature length past the file, and the byte 10 before it changes the id
  // type. A link to a signed file and a FIFO are both refused rather than followed or read.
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
    // The literal is split after \x7f because a hex escape runs on through hex digits, and E and F
    // are hex digits. The explicit 19 is that one byte plus the 18 bytes of the rest.
    test::write_file(file, std::string("\x7f" "ELF program bytes\n", 19));
    if (c.leaf) test::sign_files(c.leaf, {file});
    c.change(file);
    const auto organization = signer_organization(file);
    if (c.status) {
      // A failure must compare equal to invalid(file, status), so both the path and the status
      // code are checked.
      EXPECT_EQ(organization, std::unexpected(invalid(file, c.status))) << c.name;
    } else {
      EXPECT_EQ(organization, c.organization) << c.name;
    }
  }
}

TEST(SignerOrganization, AnEmptyFileAndOneShorterThanATrailerAreUnsigned) {
  TempDir dir;
  // An empty file and a file holding only the marker are both too short for a trailer, so both
  // read as unsigned.
  for (const std::string content : {"", "~Module signature appended~\n"}) {
    test::write_file(dir / "f", content);
    EXPECT_EQ(signer_organization(dir / "f"), std::unexpected(invalid(dir / "f", "800b0100")));
  }
}

TEST(SignerOrganization, ASignatureWithoutItsCertificateHasNoSignerCertificate) {
  TempDir dir;
  const fs::path file = dir / "kvx-agent";
  test::write_file(file, "program bytes\n");
  // -nocerts leaves the certificate out of the signature. The result is a plain text error, not a
  // status.
  test::append_signature("signer", file, {"-nocerts"});
  EXPECT_EQ(signer_organization(file), std::unexpected(file.string() + ": no signer certificate"));
}

TEST(SignerOrganization, ALargeFileIsCheckedWhole) {
  TempDir dir;
  const fs::path file = dir / "libbig.so";
  // The file is larger than one read, so catching a flip of the very last content byte shows that
  // every byte is hashed.
  std::string content(3 * 1024 * 1024 + 17, 'x');
  test::write_file(file, content);
  test::sign_files("signer", {file});
  EXPECT_EQ(signer_organization(file), "Kestovane Oy");
  flip_byte(file, content.size() - 1);  // the last signed byte, past every read block
  EXPECT_EQ(signer_organization(file), std::unexpected(invalid(file, "80096010")));
}

TEST(SignerOrganization, AProgramSignedInThePackageFormIsUnsigned) {
  TempDir dir;
  const fs::path file = dir / "kvx-agent";
  test::write_file(file, test::unsigned_package("program bytes"));
  test::sign_files("signer", {file});
  // Only the package reader finds the package form. The program reader sees no trailer.
  EXPECT_EQ(package_signer_organization(file), "Kestovane Oy");
  EXPECT_EQ(signer_organization(file), std::unexpected(invalid(file, "800b0100")));
}

// The member that holds the signature: where it starts and its length, from its header.
struct SignatureMember {
  std::size_t header = 0;
  std::size_t length = 0;
};

// Finds the last "_kvxsig " header (ar pads names with spaces) and reads the ten-character decimal
// size at offset 48 of the 60-byte ar header.
SignatureMember last_member(const std::string& package) {
  const std::size_t header = package.rfind("_kvxsig ");
  return {header, std::stoul(package.substr(header + 48, 10))};
}

TEST(PackageSignerOrganization, OnlyALastWellFormedMemberSigns) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> change;  // of the package signed by "signer"
    const char* status;                               // nullptr: it is signed
  };
  // byte_at changes a byte at an absolute offset, and header_byte changes one at an offset within
  // the last member's header.
  const auto byte_at = [](std::size_t at, char value) {
    return [=](std::string p) {
      p.at(at) = value;
      return p;
    };
  };
  const auto header_byte = [](std::size_t at, char value) {
    return [=](std::string p) {
      p.at(last_member(p).header + at) = value;
      return p;
    };
  };
  // Offsets follow the ar layout: an 8-byte magic, then for each member a 60-byte header with the
  // date at 16, the size at 48 and a 2-byte end at 58. Byte 70 lies in the first member's data, 8
  // + 58 is the first header's end, and byte 7 of the last header is the space after "_kvxsig".
  const Case cases[] = {
      {"as signed", [](std::string p) { return p; }, nullptr},
      {"a flipped byte in the content", byte_at(70, 'X'), "80096010"},
      {"a member after the signature",
       [](std::string p) { return p.append(test::ar_member("_extra", "more")); }, "800b0100"},
      {"the signature twice",
       [](std::string p) {
         const std::string member = p.substr(last_member(p).header);
         return p.append(member);
       },
       "800b0100"},
      {"bytes after the last member", [](std::string p) { return p.append("xx"); }, "800b0100"},
      {"a byte less", [](std::string p) { return p.substr(0, p.size() - 1); }, "800b0100"},
      {"the padding changed",
       [](std::string p) {
         // An odd member keeps one pad byte, which this removes. An even member gains a stray
         // newline instead.
         return last_member(p).length % 2 != 0 ? p.substr(0, p.size() - 1) : p.append("\n");
       },
       "800b0100"},
      {"a header without its end", header_byte(58, '\''), "800b0100"},
      {"a letter in the size", header_byte(48, 'x'), "800b0100"},
      {"a space before the size", header_byte(48, ' '), "800b0100"},
      {"a letter in the date", header_byte(16, 'x'), "800b0100"},
      {"another member name", header_byte(7, '/'), "800b0100"},
      {"a malformed earlier header",
       byte_at(8 + 58, '!'),
       "800b0100"},
      {"no ar magic", byte_at(0, '?'), "800b0100"},
  };
  TempDir dir;
  const fs::path signed_file = dir / "signed.deb";
  test::write_file(signed_file, test::unsigned_package("package data"));
  test::sign_files("signer", {signed_file});
  const std::string package = test::read_file(signed_file);
  // Only the member's pad may follow its data: one byte when its length is odd, none when it is
  // even.
  ASSERT_EQ(package.substr(last_member(package).header + 60 + last_member(package).length).size(),
            last_member(package).length % 2);
  for (const auto& c : cases) {
    // The .msi name on an ar package shows that the file name does not choose the reader.
    const fs::path file = dir / "pending.msi";
    test::write_file(file, c.change(package));
    const auto organization = package_signer_organization(file);
    if (c.status) {
      EXPECT_EQ(organization, std::unexpected(invalid(file, c.status))) << c.name;
    } else {
      EXPECT_EQ(organization, "Kestovane Oy") << c.name;
    }
  }
}

// The program-form trailer on a package satisfies signer_organization only. The package reader
// still finds no signature member.
TEST(PackageSignerOrganization, UnsignedAndWronglySignedPackagesHaveNoSignature) {
  TempDir dir;
  const fs::path file = dir / "pending.msi";
  const std::string unsigned_package = test::unsigned_package("package data");
  test::write_file(file, unsigned_package);
  EXPECT_EQ(package_signer_organization(file), std::unexpected(invalid(file, "800b0100")));

  test::append_signature("signer", file);  // the programs' form
  EXPECT_EQ(signer_organization(file), "Kestovane Oy");
  EXPECT_EQ(package_signer_organization(file), std::unexpected(invalid(file, "800b0100")));

}

// The bound on the member is seen only where the signature is located: any bytes beyond a DER
// signature would fail its parse as well.
TEST(FindPackageSignature, TheMemberIsBetweenOneByteAndOneMebibyte) {
  TempDir dir;
  const fs::path file = dir / "pending.msi";
  const std::string unsigned_package = test::unsigned_package("package data");
  // Appends a _kvxsig member of the given length to an unsigned package and asks where the
  // signature lies.
  const auto locate = [&](std::size_t length) {
    test::write_file(file, unsigned_package + test::ar_member("_kvxsig", std::string(length, 's')));
    auto opened = platform::ReadOnlyFile::open(file);
    EXPECT_TRUE(opened.has_value());
    return find_package_signature(*opened);
  };
  const auto span = locate(kMaxSignatureBytes);
  ASSERT_TRUE(span.has_value());
  // The signed content is everything before the member, and the signature starts right after its
  // header.
  EXPECT_EQ(span->content_length, unsigned_package.size());
  EXPECT_EQ(span->offset, unsigned_package.size() + kArHeaderSize);
  EXPECT_EQ(span->length, kMaxSignatureBytes);
  ASSERT_TRUE(locate(1).has_value());
  EXPECT_EQ(locate(1)->length, 1u);
  const std::size_t limit = kMaxSignatureBytes;
  // An empty member and lengths past the limit all give no_signature.
  for (const std::size_t length : {std::size_t{0}, limit + 1, limit + 2}) {
    EXPECT_EQ(locate(length), std::unexpected(SignatureStatus::no_signature)) << length;
  }
}

// An odd member is followed by ar's newline pad; any other byte there is not an ar archive.
TEST(FindPackageSignature, AnOddMemberIsPaddedWithANewline) {
  TempDir dir;
  const fs::path file = dir / "pending.msi";
  const std::string unsigned_package = test::unsigned_package("package data");
  // A 3-byte member written without its pad, so each case can supply the pad byte.
  const std::string member = test::ar_member_header("_kvxsig", 3) + "sss";
  const auto locate = [&](const std::string& pad) {
    test::write_file(file, unsigned_package + member + pad);
    auto opened = platform::ReadOnlyFile::open(file);
    EXPECT_TRUE(opened.has_value());
    return find_package_signature(*opened);
  };
  ASSERT_TRUE(locate("\n").has_value());
  EXPECT_EQ(locate("\n")->length, 3u);
  // A space, a zero byte or a member byte in the pad slot each make the archive invalid.
  for (const char pad : {' ', '\0', 's'}) {
    EXPECT_EQ(locate(std::string(1, pad)), std::unexpected(SignatureStatus::no_signature)) << int(pad);
  }
}

TEST(PackageSignerOrganization, APackageThatDpkgDebBuiltIsRead) {
  TempDir dir;
  fs::create_directories(dir / "root" / "DEBIAN");
  test::write_file(dir / "root" / "DEBIAN" / "control",
                   "Package: kvx-probe\nVersion: 1.0\nArchitecture: all\nMaintainer: kvx <kvx@example.invalid>\n"
                   "Description: probe\n");
  const fs::path package = dir / "probe.deb";
  // An archive built by dpkg-deb, not by the test helper, is signed and read the same way.
  const auto built = test::run_program({"/usr/bin/dpkg-deb", "--root-owner-group", "--build", (dir / "root").string(),
                                        package.string()});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  test::sign_files("signer", {package});
  EXPECT_EQ(package_signer_organization(package), "Kestovane Oy");
}

// ECDSA signatures vary in length, so the member's length is odd or even by chance; both read.
TEST(PackageSignerOrganization, SignaturesOfEitherParityAreRead) {
  TempDir dir;
  const fs::path file = dir / "p.deb";
  bool seen[2] = {false, false};
  // Signs fresh packages until both parities have been seen, up to 64 tries. seen is indexed by
  // length % 2.
  for (int attempt = 0; attempt < 64 && !(seen[0] && seen[1]); ++attempt) {
    test::write_file(file, test::unsigned_package("odd data"));
    test::sign_files("signer", {file});
    const auto length = last_member(test::read_file(file)).length;
    EXPECT_EQ(package_signer_organization(file), "Kestovane Oy") << "length " << length;
    seen[length % 2] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(SignFiles, RefusesAPackageThatIsAlreadySigned) {
  TempDir dir;
  const fs::path file = dir / "x.deb";
  test::write_file(file, test::unsigned_package("package data"));
  test::sign_files("signer", {file});
  const std::string once = test::read_file(file);
  const fs::path pki = fs::path(KVX_TEST_FIXTURES) / "codesign";
  // Runs the signing script a second time directly, passing the key, the certificate and the file.
  const auto run = test::run_program({test::sign_files_script().string(), (pki / "signer.key").string(),
                                      (pki / "signer.crt").string(), file.string()});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(run.err, "sign-files: " + file.string() + " already has a _kvxsig member\n");
  // The refusal leaves the file byte for byte as it was after the first signing.
  EXPECT_EQ(test::read_file(file), once);
}

}  // namespace
}  // namespace kvx::integrity
