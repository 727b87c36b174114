/*
 * Tests the enroll and forget-device commands against an IdentitySystem built from a temporary
 * folder, a one-entry environment, captured output files and a TPM key provider.
 * IdentityCommandTest wires the provider, machine protector and key services into that system; its
 * TPM connection is unreachable unless a subclass passes another. ForgetDeviceWithTpm inherits a
 * software TPM ahead of the fixture, so the TPM is running before the provider connects. Tests
 * replace system_.input or system_.errors to feed or capture streams, then read results back with
 * text_of and by checking the data folder and the TPM key files.
 */
#include "main/identity_commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "key_protection/key_protection.h"
#include "platform/linux/machine_protect/machine_protector.h"
#include "platform/linux/random.h"
#include "platform/linux/system.h"
#include "platform/linux/tpm/tpm_key_provider.h"
#include "platform_key/platform_key.h"
#include "support/temp_dir.h"
#include "swtpm_support/swtpm.h"

namespace kvx::main_cmd {
namespace {

namespace fs = std::filesystem;

// Every open_service call fails with "no bus".
class NoServiceManager final : public platform::ServiceManager {
 public:
  Result<std::unique_ptr<platform::ServiceHandle>> open_service(std::string_view) override { return fail("no bus"); }
};

// rewind moves back to the start and clears the EOF and error flags, so output already written to
// the stream is read from its first byte; an unwritten stream yields "".
std::string text_of(std::FILE* stream) {
  std::rewind(stream);
  std::string text;
  for (int c; (c = std::fgetc(stream)) != EOF;) text.push_back(static_cast<char>(c));
  return text;
}

// The commands with a temporary data folder, captured output and the given TPM.
class IdentityCommandTest : public ::testing::Test {
 protected:
  // By default the TPM connection can't be reached; ForgetDeviceWithTpm passes a live one instead.
  explicit IdentityCommandTest(std::string tpm = test::unreachable_tpm_connection())
      : provider_(platform::os::make_tpm_key_provider(std::move(tpm), dir_ / "platform")) {}
  fs::path root() const { return dir_ / "ProgramData" / "Kestovane"; }
  // Counts the entries in the provider's key folder, giving 0 while that folder hasn't been
  // created yet.
  std::size_t tpm_keys() const {
    const auto keys = dir_ / "platform" / "keys";
    return fs::exists(keys) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(keys), {})) : 0;
  }

  // Members initialise in declaration order, so dir_ exists before provider_ and protector_ use
  // it, and system_ comes last because it refers to keys_, manager_, out_ and err_.
  test::TempDir dir_;
  std::unique_ptr<platform::KeyProvider> provider_;
  std::unique_ptr<platform::MachineProtector> protector_ =
      platform::os::make_machine_protector(dir_ / "platform", platform::os::system_random());
  device_key::KeyServices keys_{*provider_, *protector_, platform::os::system_random()};
  NoServiceManager manager_;
  // Only ProgramData is set, so root() (ProgramData/Kestovane) falls inside the temporary folder.
  std::map<std::string, std::string> env_{{"ProgramData", (dir_ / "ProgramData").string()}};
  std::FILE* out_ = std::tmpfile();
  std::FILE* err_ = std::tmpfile();
  // The lookup returns nullopt for any name not in env_.
  IdentitySystem system_{[this](const char* name) -> std::optional<std::string> {
                           auto it = env_.find(name);
                           if (it == env_.end()) return std::nullopt;
                           return it->second;
                         },
                         keys_,
                         manager_,
                         platform::os::real_clock(),
                         platform::os::real_sleeper(),
                         stdin,
                         out_,
                         err_};

  // Only the fixture's own files are closed; a test that swaps in its own stream closes that
  // stream itself.
  ~IdentityCommandTest() override {
    std::fclose(out_);
    std::fclose(err_);
  }
};

TEST_F(IdentityCommandTest, UnreadableStandardInputIsReportedWithItsOwnError) {
  // Reading a directory's stream fails with EISDIR.
  std::FILE* input = std::fopen(dir_.path().c_str(), "r");
  ASSERT_NE(input, nullptr);
  system_.input = input;
  EXPECT_EQ(run_enroll(system_), 1);
  // Closed here because system_ keeps only the pointer and the fixture never closes it.
  std::fclose(input);
  EXPECT_EQ(text_of(err_), "enrollment failed: read code: Is a directory (os error 21)\n");
  EXPECT_EQ(text_of(out_), "");
  // A failed read leaves no data folder.
  EXPECT_FALSE(fs::exists(root()));
}

// The first line of standard input is read up to 64 KiB, its line feed included; a longer one is a
// malformed code, whatever character the bound cuts, and nothing past one byte over it is read. On
// an enrolled computer a line that passes the read meets "already enrolled".
TEST_F(IdentityCommandTest, CodeLineBound) {
  // 64 KiB is 65536 bytes, and the line feed counts toward it.
  constexpr std::size_t kBound = 64 * 1024;
  const std::string code(16, 'A');
  const std::string e_acute = "\xC3\xA9";
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  const std::string enrolled = "this PC is already enrolled";
  const std::string malformed = "enrollment code malformed";
  // Worked sizes: the first case is 65519 spaces, 16 code bytes and a line feed, 65536 in all.
  // 65534 bytes plus a two-byte character ends exactly at 65536. 65535 plus two bytes reaches
  // 65537, so the bound cuts the character and the line is malformed. A first line of three bytes
  // that isn't UTF-8 fails the read before any length matters. An invalid byte after a short first
  // line is never read.
  const Case cases[] = {
      {"white space and a code filling the bound", std::string(kBound - code.size() - 1, ' ') + code + "\n", enrolled},
      {"the bound without a line feed", std::string(kBound, 'a'), enrolled},
      {"a character ending at the bound", std::string(kBound - 2, 'a') + e_acute, enrolled},
      {"a character and a line feed ending at it", std::string(kBound - 5, 'a') + emoji + "\n", enrolled},
      {"a line feed one past the bound", std::string(kBound, 'a') + "\n", malformed},
      {"one byte over", std::string(kBound + 1, 'a'), malformed},
      {"two bytes across the bound", std::string(kBound - 1, 'a') + e_acute, malformed},
      {"four bytes across the bound", std::string(kBound - 2, 'a') + emoji + "\n", malformed},
      {"a mebibyte", std::string(1024 * 1024, 'a'), malformed},
      {"invalid within the bound", "\xFF\xFE\n" + std::string(kBound, 'a'), "read code: stream did not contain valid UTF-8"},
      {"a short line and more after it", code + "\n\xFF" + std::string(kBound, 'a'), enrolled},
  };
  // A certificate file holding only a header is enough to count as enrolled, so any line that
  // passes the read ends at "already enrolled".
  fs::create_directories(root() / "device");
  test::write_file(root() / "device" / "device.crt", "-----BEGIN CERTIFICATE-----\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* input = std::tmpfile();
    ASSERT_EQ(std::fwrite(c.input.data(), 1, c.input.size(), input), c.input.size());
    std::rewind(input);
    // A fresh error stream for each case means text_of sees only this case's message.
    std::FILE* err = std::tmpfile();
    system_.input = input;
    system_.errors = err;
    EXPECT_EQ(run_enroll(system_), 1);
    EXPECT_EQ(text_of(err), "enrollment failed: " + c.error + "\n");
    // The read stops at most one byte past the bound, so the mebibyte case leaves nearly all of
    // its input unread.
    EXPECT_LE(std::ftell(input), static_cast<long>(kBound + 1));
    std::fclose(input);
    std::fclose(err);
  }
}

// A software TPM of its own, started before the commands' key provider connects to it.
struct OwnSwtpm {
  test::Swtpm tpm_;
};

// forget-device with a TPM key on a software TPM.
class ForgetDeviceWithTpm : private OwnSwtpm, public IdentityCommandTest {
 protected:
  // Bases are built in declaration order, so OwnSwtpm's tpm_ is already running when its
  // connection is passed to the fixture.
  ForgetDeviceWithTpm() : IdentityCommandTest(tpm_.connection()) {}
  int forget() { return run_forget_device(system_); }
};

// With no key and no data folder, forgetting still succeeds and prints the no-key message.
TEST_F(ForgetDeviceWithTpm, NeverEnrolledIsNoError) {
  EXPECT_EQ(forget(), 0);
  EXPECT_EQ(text_of(out_), "no TPM device key; data folder removed\n");
}

TEST_F(ForgetDeviceWithTpm, PlatformKeyAndModelWrapKeyLeaveTheTpm) {
  auto key = device_key::create_device_key(keys_, "1");
  ASSERT_TRUE(key) << key.error();
  fs::create_directories(root() / "device");
  ASSERT_TRUE(key_protection::write_protected_key_file(*protector_, root() / "device" / "device.key",
                                                       crypto::view(device_key::stored_form(*key))));
  device_key::release_platform_key(std::move(*key));
  ASSERT_TRUE(platform_key::open_or_create_platform_key(*provider_, kModelWrapKeyName, true));
  // The two keys are the device key and the model wrap key.
  ASSERT_EQ(tpm_keys(), 2u);

  EXPECT_EQ(forget(), 0) << text_of(err_);
  EXPECT_EQ(text_of(out_), "device key removed from the TPM; data folder removed\n");
  // Both keys are gone from the TPM and the data folder is deleted.
  EXPECT_EQ(tpm_keys(), 0u);
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(ForgetDeviceWithTpm, KeyGoneFromTheTpmIsTheLoadError) {
  auto key = device_key::create_device_key(keys_, "1");
  ASSERT_TRUE(key);
  fs::create_directories(root() / "device");
  ASSERT_TRUE(key_protection::write_protected_key_file(*protector_, root() / "device" / "device.key",
                                                       crypto::view(device_key::stored_form(*key))));
  // The key file stays on disk, but its TPM key is discarded.
  device_key::discard_device_key(std::move(*key));
  EXPECT_EQ(forget(), 1);
  // rfind with position 0 checks that the text begins with the prefix; the TPM error code after
  // "0x" can vary.
  EXPECT_EQ(text_of(err_).rfind("forget-device failed: open platform key: 0x", 0), 0u) << text_of(err_);
  // The data folder is removed even though forgetting fails.
  EXPECT_FALSE(fs::exists(root()));
}

}  // namespace
}  // namespace kvx::main_cmd
