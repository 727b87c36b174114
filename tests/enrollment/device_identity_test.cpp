/*
 * Tests that loading the stored device identity tells "not enrolled" apart from a file that cannot
 * be read. The fixture builds a TPM key provider on an unreachable connection and a machine
 * protector, both under a temporary folder, and bundles them with the system random source into
 * KeyServices. It can also write a protected software key as device.key. One table-driven test
 * rebuilds the device folder for each case, puts in a key, a certificate or a FIFO, and checks
 * what load_device_identity returns: an error text, an empty identity, or the certificate read
 * back unchanged.
 */
#include "enrollment/device_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "key_protection/key_protection.h"
#include "platform/linux/machine_protect/machine_protector.h"
#include "platform/linux/random.h"
#include "platform/linux/tpm/tpm_key_provider.h"
#include "support/temp_dir.h"
#include "swtpm_support/swtpm.h"

namespace kvx::enrollment {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// The load hands the certificate back byte for byte. The 64 KiB case, made only of 'C', loads too,
// so no PEM check is made on load.
const std::string kStoredCertificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

class DeviceIdentityLoad : public ::testing::Test {
 protected:
  // Writes the key's stored form through the machine protector, so the load has to unprotect it
  // through the same protector to read it.
  void store_key() {
    auto key = device_key::create_software_key(platform::os::system_random());
    ASSERT_TRUE(key);
    ASSERT_TRUE(key_protection::write_protected_key_file(*protector_, folder_ / "device.key",
                                                         crypto::view(device_key::stored_form(*key))));
  }

  test::TempDir dir_;
  fs::path folder_ = dir_ / "device";
  // Built on an unreachable TPM connection, so every key in these cases is a software key.
  std::unique_ptr<platform::KeyProvider> provider_ =
      platform::os::make_tpm_key_provider(test::unreachable_tpm_connection(), dir_ / "platform");
  std::unique_ptr<platform::MachineProtector> protector_ =
      platform::os::make_machine_protector(dir_ / "platform", platform::os::system_random());
  device_key::KeyServices keys_{*provider_, *protector_, platform::os::system_random()};
};

TEST_F(DeviceIdentityLoad, NotEnrolledIsNoErrorAndAnUnreadableFileIsOne) {
  struct Case {
    const char* name;
    bool key;
    std::optional<std::string> certificate;
    std::string error;  // empty: loads, or nothing when there is no certificate
    bool fifo_key = false;  // a FIFO as device.key, which must not block the load
  };
  // Only a missing key next to a certificate is an error. With no certificate the result is "not
  // enrolled", whether or not a key exists. The certificate bound is inclusive: 65536 bytes load
  // and 65537 fail with os error 27.
  const Case cases[] = {
      {"nothing", false, std::nullopt, ""},
      {"key only", true, std::nullopt, ""},
      {"both", true, kStoredCertificate, ""},
      {"certificate only", false, kStoredCertificate, "device.key: read: No such file or directory (os error 2)"},
      {"certificate at the bound", true, std::string(64 * 1024, 'C'), ""},
      {"certificate over the bound", true, std::string(64 * 1024 + 1, 'C'), "device.crt: File too large (os error 27)"},
      {"key a FIFO", false, kStoredCertificate, "device.key: read: Invalid argument (os error 22)", true},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, so files from the case before cannot change the
    // result.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    if (c.key) store_key();
    if (c.fifo_key) {
      // A FIFO with no writer. The test would hang here if the load waited on it; instead the load
      // reports os error 22.
      ASSERT_EQ(::mkfifo((folder_ / "device.key").c_str(), 0600), 0);
    }
    if (c.certificate) test::write_file(folder_ / "device.crt", *c.certificate);
    // The outer result carries the error, and the inner optional is empty when there is no
    // enrollment.
    auto identity = load_device_identity(keys_, folder_);
    if (!c.error.empty()) {
      ASSERT_FALSE(identity) << c.name;
      EXPECT_EQ(identity.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(identity) << c.name << ": " << identity.error();
    // The identity is present exactly when a certificate was written, so "key only" counts as not
    // enrolled.
    ASSERT_EQ(identity->has_value(), c.certificate.has_value()) << c.name;
    if (c.certificate) {
      EXPECT_EQ((*identity)->certificate, *c.certificate) << c.name;
    }
  }
}

}  // namespace
}  // namespace kvx::enrollment
