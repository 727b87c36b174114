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

class NoServiceManager final : public platform::ServiceManager {
 public:
  Result<std::unique_ptr<platform::ServiceHandle>> open_service(std::string_view) override { return fail("no bus"); }
};

std::string text_of(std::FILE* stream) {
  std::rewind(stream);
  std::string text;
  for (int c; (c = std::fgetc(stream)) != EOF;) text.push_back(static_cast<char>(c));
  return text;
}

// The commands with a temporary data folder, captured output and the given TPM.
class IdentityCommandTest : public ::testing::Test {
 protected:
  explicit IdentityCommandTest(std::string tpm = test::unreachable_tpm_connection())
      : provider_(platform::os::make_tpm_key_provider(std::move(tpm), dir_ / "platform")) {}
  fs::path root() const { return dir_ / "ProgramData" / "Kestovane"; }
  std::size_t tpm_keys() const {
    const auto keys = dir_ / "platform" / "keys";
    return fs::exists(keys) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(keys), {})) : 0;
  }

  test::TempDir dir_;
  std::unique_ptr<platform::KeyProvider> provider_;
  std::unique_ptr<platform::MachineProtector> protector_ =
      platform::os::make_machine_protector(dir_ / "platform", platform::os::system_random());
  device_key::KeyServices keys_{*provider_, *protector_, platform::os::system_random()};
  NoServiceManager manager_;
  std::map<std::string, std::string> env_{{"ProgramData", (dir_ / "ProgramData").string()}};
  std::FILE* out_ = std::tmpfile();
  std::FILE* err_ = std::tmpfile();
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
  std::fclose(input);
  EXPECT_EQ(text_of(err_), "enrollment failed: read code: Is a directory (os error 21)\n");
  EXPECT_EQ(text_of(out_), "");
  EXPECT_FALSE(fs::exists(root()));
}

// A software TPM of its own, started before the commands' key provider connects to it.
struct OwnSwtpm {
  test::Swtpm tpm_;
};

// forget-device with a TPM key on a software TPM.
class ForgetDeviceWithTpm : private OwnSwtpm, public IdentityCommandTest {
 protected:
  ForgetDeviceWithTpm() : IdentityCommandTest(tpm_.connection()) {}
  int forget() { return run_forget_device(system_); }
};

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
  ASSERT_EQ(tpm_keys(), 2u);

  EXPECT_EQ(forget(), 0) << text_of(err_);
  EXPECT_EQ(text_of(out_), "device key removed from the TPM; data folder removed\n");
  EXPECT_EQ(tpm_keys(), 0u);
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(ForgetDeviceWithTpm, KeyGoneFromTheTpmIsTheLoadError) {
  auto key = device_key::create_device_key(keys_, "1");
  ASSERT_TRUE(key);
  fs::create_directories(root() / "device");
  ASSERT_TRUE(key_protection::write_protected_key_file(*protector_, root() / "device" / "device.key",
                                                       crypto::view(device_key::stored_form(*key))));
  device_key::discard_device_key(std::move(*key));
  EXPECT_EQ(forget(), 1);
  EXPECT_EQ(text_of(err_).rfind("forget-device failed: open platform key: 0x", 0), 0u) << text_of(err_);
  EXPECT_FALSE(fs::exists(root()));
}

}  // namespace
}  // namespace kvx::main_cmd
