/*
 * Builds signed and unsigned test inputs by running outside tools. sign_files hands a key and
 * certificate pair from the codesign fixtures to the signing script. append_signature runs openssl
 * cms and appends the DER signature, a length trailer and a marker to the file. The ar helpers
 * assemble Debian package bytes in memory, while versioned_package builds a real package with
 * dpkg-deb in a temporary directory. Failures are recorded through gtest rather than thrown.
 */
#include "support/code_signing.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kvx::test {

namespace fs = std::filesystem;

namespace {

// Each leaf names a key and certificate pair, so "signer" gives codesign/signer.key and
// codesign/signer.crt under the fixtures directory.
fs::path pki_file(std::string_view leaf, std::string_view extension) {
  return fs::path(KVX_TEST_FIXTURES) / "codesign" / (std::string(leaf) + std::string(extension));
}

}  // namespace

fs::path sign_files_script() { return KVX_SIGN_FILES_SCRIPT; }

void sign_files(std::string_view leaf, const std::vector<fs::path>& files) {
  // The script takes the key, then the certificate, then each file to sign.
  std::vector<std::string> argv{sign_files_script().string(), pki_file(leaf, ".key").string(),
                                pki_file(leaf, ".crt").string()};
  for (const auto& file : files) argv.push_back(file.string());
  const auto run = run_program(argv);
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

void append_signature(std::string_view leaf, const fs::path& file, const std::vector<std::string>& options) {
  TempDir dir;
  // The caller's options are appended after the fixed ones.
  std::vector<std::string> argv{"/usr/bin/openssl", "cms", "-sign", "-binary", "-noattr", "-md", "sha256",
                                "-outform", "DER", "-in", file.string(), "-signer", pki_file(leaf, ".crt").string(),
                                "-inkey", pki_file(leaf, ".key").string(), "-out", (dir / "signature").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  const auto made = run_program(argv);
  // ASSERT returns from this function on failure, so nothing is appended to the file.
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string signature = read_file(dir / "signature");
  // The trailer is eight fixed bytes followed by the signature length, big-endian; a 300-byte
  // signature gives 0, 0, 1, 44.
  const auto length = static_cast<std::uint32_t>(signature.size());
  std::string trailer{0, 0, 2, 0, 0, 0, 0, 0};
  for (const int shift : {24, 16, 8, 0}) trailer.push_back(static_cast<char>(length >> shift & 0xff));
  // The order is the file, then the signature, then the trailer, then the marker line, so the
  // trailer sits just before the marker.
  write_file(file, read_file(file) + signature + trailer + "~Module signature appended~\n");
}

std::string ar_member_header(std::string_view name, std::uint64_t size) {
  // The fields take 16+12+6+6+8+10 characters plus the two-byte terminator, 60 in all; the 61st
  // byte holds the NUL from snprintf, which the return drops. Names are cut to 16 characters.
  char header[61];
  std::snprintf(header, sizeof header, "%-16.16s%-12s%-6s%-6s%-8s%-10llu`\n", std::string(name).c_str(), "0", "0",
                "0", "100644", static_cast<unsigned long long>(size));
  return std::string(header, 60);
}

std::string ar_member(std::string_view name, std::string_view data) {
  std::string member = ar_member_header(name, data.size());
  member.append(data);
  // ar keeps members at even offsets, so a 5-byte body gets one newline, while "2.0\n" at 4 bytes
  // gets none.
  if (data.size() % 2 != 0) member.push_back('\n');
  return member;
}

std::string unsigned_package(std::string_view data) {
  return "!<arch>\n" + ar_member("debian-binary", "2.0\n") + ar_member("data.tar.xz", data);
}

}  // namespace kvx::test

namespace kvx::test {

std::string versioned_package(std::string_view version) {
  TempDir dir;
  fs::create_directories(dir / "tree" / "DEBIAN");
  write_file(dir / "tree" / "DEBIAN" / "control",
             "Package: kestovane-agent\nVersion: " + std::string(version) +
                 "\nArchitecture: all\nMaintainer: Kestovane <support@kestovane.example>\nDescription: a test package\n");
  // --root-owner-group gives the packaged files root ownership. EXPECT rather than ASSERT lets the
  // read below still run after a failed build.
  const auto built = run_program({"/usr/bin/dpkg-deb", "--root-owner-group", "--build", (dir / "tree").string(),
                                  (dir / "package.deb").string()});
  EXPECT_EQ(built.exit_code, 0) << built.err;
  return read_file(dir / "package.deb");
}

}  // namespace kvx::test
