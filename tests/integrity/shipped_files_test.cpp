/*
 * Tests check_shipped_binaries and shipped_files_step against a temporary program folder. The
 * fixture writes the two shipped programs as signed executables, and each test then adds,
 * re-signs, unsigns or links files before comparing the result. On success the check returns the
 * number of files it verified; on failure it returns the text for the first file that failed,
 * built with invalid() when the system rejected a signature. The check is handed the agent's own
 * path and scans the folder that contains it, plus an engine subfolder.
 */
#include "integrity/shipped_files.h"

#include <gtest/gtest.h>

#include "build_settings/build_settings.h"
#include "common/time_text.h"
#include "signature_text.h"
#include "support/code_signing.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace kvx::integrity {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class ShippedFilesTest : public ::testing::Test {
 protected:
  // The two programs, signed by the expected organization unless a test changes that.
  void SetUp() override {
    // Mode 0755 makes both programs executables. The "signer" leaf is the one whose organization
    // equals the build's expected organization.
    for (const auto* name : kShippedPrograms) add(name, "signer", fs::perms(0755));
  }

  // A file of the program folder; leaf nullptr leaves it unsigned.
  fs::path add(const std::string& name, const char* leaf, fs::perms mode = fs::perms(0644)) {
    // Calling add again for an existing name rewrites and re-signs that file, which is how tests
    // swap one signature for another.
    const fs::path file = folder / name;
    test::write_file(file, "program " + name + "\n");
    if (leaf) test::sign_files(leaf, {file});
    // The mode is set after signing, so each test chooses the final permission bits itself.
    fs::permissions(file, mode);
    return file;
  }

  // The default expected organization is the build setting. Tests pass another value to see how
  // the comparison behaves.
  Result<std::size_t> check(std::string_view expected = build_settings::signer_organization()) {
    // The agent's path is passed rather than the folder; the check works out the folder from it.
    return check_shipped_binaries(folder / "kvx-agent", expected);
  }

  TempDir dir;
  fs::path folder = dir / "kestovane";
};

// With only the two programs present, nothing else is counted.
TEST_F(ShippedFilesTest, TheTwoProgramsAloneCountTwo) { EXPECT_EQ(check(), 2u); }

// Libraries and executables other than the two programs may carry any organization's signature.
// The two programs are held to the expected one.
TEST_F(ShippedFilesTest, LibrariesAndExecutablesNeedASignatureOfAnyOrganization) {
  add("libkvx.so", "other-org");
  add("libkvx.so.1.2", "signer");
  add("tool", "untrusted", fs::perms(0700));
  // The "untrusted" leaf's signature is rejected by the system, so the tool fails with that
  // rejection's status text.
  EXPECT_EQ(check(), std::unexpected(invalid(folder / "tool", "800b0109")));
  add("tool", "other-org", fs::perms(0700));
  // Once re-signed, 5 files pass: the 2 programs, 2 libraries (plain and versioned .so) and the
  // tool.
  EXPECT_EQ(check(), 5u);
}

TEST_F(ShippedFilesTest, AnUnsignedLibraryOrExecutableFails) {
  // A file is treated as an executable when any execute bit is set (0744 has only the owner's). A
  // versioned .so name counts as a library even with mode 0600.
  for (const auto& [name, mode] : {std::pair{"libextra.so", fs::perms(0644)}, std::pair{"run.sh", fs::perms(0744)},
                                   std::pair{"libextra.so.3", fs::perms(0600)}}) {
    const auto file = add(name, nullptr, mode);
    EXPECT_EQ(check(), std::unexpected(invalid(file, "800b0100"))) << name;
    // Each file is removed so the next case fails only on its own file.
    fs::remove(file);
  }
}

// Each entry here is passed over: a wrong-case or wrong suffix, a non-executable file without a
// suffix, a name that is not valid text, a directory named like a library, and a link. The count
// stays at the two programs. In the engine folder a link fails instead.
TEST_F(ShippedFilesTest, OtherFilesAreSkipped) {
  add("notes.SO.txt", nullptr);  // the loader's names are case-sensitive
  add("libx.sox", nullptr);
  add("README", nullptr);
  add("lib\xff.so", nullptr);  // not valid text
  // A directory with a library's name is not a file to check.
  fs::create_directory(folder / "onnxruntime.so");
  fs::create_symlink("/etc/passwd", folder / "libpasswd.so");
  EXPECT_EQ(check(), 2u);
}

TEST_F(ShippedFilesTest, TheProgramsMustBeSignedByTheExpectedOrganization) {
  add("kvx-consent-helper", "other-org", fs::perms(0755));
  // The organization is compared exactly: a signer whose name differs only in case fails, and the
  // text shows both names.
  EXPECT_EQ(check(), std::unexpected("kvx-consent-helper: signed by kestovane oy, not Kestovane Oy"));
  // The agent comes first.
  add("kvx-agent", nullptr, fs::perms(0755));
  // Unsigning the agent changes the reported failure to the agent's, so the check stops at the
  // first failing program.
  EXPECT_EQ(check(), std::unexpected(invalid(folder / "kvx-agent", "800b0100")));
}

// Even a signer whose organization is empty fails against an empty expected organization. An empty
// organization also fails against a real one.
TEST_F(ShippedFilesTest, AnEmptyExpectedOrganizationMatchesNoSigner) {
  const struct {
    const char* leaf;
    std::string_view expected;
    const char* failure;
  } cases[] = {
      {"no-org", "", "kvx-agent: signed by , not "},
      {"signer", "", "kvx-agent: signed by Kestovane Oy, not "},
      {"no-org", "Kestovane Oy", "kvx-agent: signed by , not Kestovane Oy"},
  };
  for (const auto& c : cases) {
    // Both programs are re-signed with each case's leaf, so the failure names the agent, which is
    // checked first.
    for (const auto* name : kShippedPrograms) add(name, c.leaf, fs::perms(0755));
    EXPECT_EQ(check(c.expected), std::unexpected(c.failure)) << c.leaf << " for '" << c.expected << "'";
  }
}

TEST_F(ShippedFilesTest, TheEngineFolderIsCheckedLikeTheProgramFolder) {
  fs::create_directory(folder / "onnxruntime");
  add("onnxruntime/libonnxruntime.so", "other-org");
  add("onnxruntime/libonnxruntime.so.1.17.0", "signer");
  add("onnxruntime/LICENSE", nullptr);
  // Both libraries pass, each with its own organization, and LICENSE is skipped: 2 + 2 = 4.
  EXPECT_EQ(check(), 4u);

  // No program name is passed over there.
  const auto stray = add("onnxruntime/kvx-agent", nullptr, fs::perms(0755));
  // An unsigned executable here fails, even though its name matches a program's.
  EXPECT_EQ(check(), std::unexpected(invalid(stray, "800b0100")));
  fs::remove(stray);
  const auto unsigned_library = add("onnxruntime/libonnxruntime_providers_shared.so", nullptr);
  EXPECT_EQ(check(), std::unexpected(invalid(unsigned_library, "800b0100")));
  fs::remove(unsigned_library);

  // The loader follows links, so a link there fails, even to a signed library.
  fs::create_symlink(folder / "onnxruntime" / "libonnxruntime.so.1.17.0", folder / "onnxruntime" / "libother.so");
  // The link fails with the same status as an unsigned file, even though its target is a signed
  // library.
  EXPECT_EQ(check(), std::unexpected(invalid(folder / "onnxruntime" / "libother.so", "800b0100")));
}

// An engine folder that is itself a directory link is not entered. The check fails with the
// operating system's error text for that path, even though the linked folder holds a signed
// library.
TEST_F(ShippedFilesTest, AnEngineFolderThatIsALinkFails) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  test::write_file(elsewhere / "libonnxruntime.so", "library\n");
  test::sign_files("signer", {elsewhere / "libonnxruntime.so"});
  fs::create_directory_symlink(elsewhere, folder / "onnxruntime");
  EXPECT_EQ(check(), std::unexpected((folder / "onnxruntime").string() + ": Not a directory (os error 20)"));
}

TEST_F(ShippedFilesTest, AMissingProgramFails) {
  fs::remove(folder / "kvx-consent-helper");
  // A missing program is reported as a signature failure with the system's status text, not as a
  // separate not-found message.
  EXPECT_EQ(check(), std::unexpected(invalid(folder / "kvx-consent-helper", "80070002")));
}

// When the running program's path could not be found, the check returns that error unchanged.
TEST_F(ShippedFilesTest, AnUnknownRunningProgramFails) {
  EXPECT_EQ(check_shipped_binaries(fail("No such file or directory (os error 2)"), "Kestovane Oy"),
            std::unexpected("No such file or directory (os error 2)"));
}

TEST_F(ShippedFilesTest, TheStepLogsItsOutcome) {
  const fs::path logs = dir / "logs";
  fs::create_directory(logs);
  test::FakeClock clock;
  // The step returns an empty Status on success and appends a line to uplink.log, stamped with the
  // clock's time and the count.
  EXPECT_EQ(shipped_files_step(folder / "kvx-agent", logs, clock), Status{});
  EXPECT_EQ(test::read_file(logs / "uplink.log"),
            utc_time_text(unix_seconds_of(clock.unix_nanoseconds())) + " integrity ok (2 binaries)\n");

  add("libextra.so", nullptr);
  // On failure the step returns the check's error unchanged and appends it to errors.log after a
  // fixed prefix.
  EXPECT_EQ(shipped_files_step(folder / "kvx-agent", logs, clock),
            std::unexpected(invalid(folder / "libextra.so", "800b0100")));
  EXPECT_EQ(test::read_file(logs / "errors.log"), "integrity check failed, safe mode (neural model off): " +
                                                      invalid(folder / "libextra.so", "800b0100") + "\n");
}

}  // namespace
}  // namespace kvx::integrity
