/*
 * Builds device certificate requests from a fixed software key and from a key made on an swtpm. It
 * checks each request with the openssl command-line tool and by searching its DER encoding for the
 * expected subject, public key and extension request. The software case also checks the PEM layout
 * and that building twice gives identical text.
 */
#include "device_csr/device_csr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/p256.h"
#include "openssl_support/openssl_check.h"
#include "platform/linux/machine_protect/machine_protector.h"
#include "platform/linux/random.h"
#include "platform/linux/tpm/tpm_key_provider.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "swtpm_support/swtpm.h"

namespace kvx::device_csr {
namespace {

using ::testing::HasSubstr;

// A fixed 32-byte scalar yields the same key on every run, so the request text can be compared
// across builds.
device_key::DeviceKey software_key() {
  const std::string scalar(32, '\x2a');
  return device_key::DeviceKey(device_key::SoftwareDeviceKey{crypto::secret_of(scalar),
                                                             *crypto::p256::SigningKey::from_scalar(scalar)});
}

// Drops the BEGIN line and everything from the END marker on, joins the body lines and decodes the
// Base64. It expects '\n' line ends, which the software test checks separately.
std::string der_of(const std::string& pem) {
  std::string body;
  const std::size_t last = pem.rfind("-----END");
  for (std::size_t at = pem.find('\n') + 1; at < last;) {
    const auto end = pem.find('\n', at);
    body += pem.substr(at, end - at);
    at = end + 1;
  }
  return test::openssl::unbase64(body);
}

// What OpenSSL says of the request: its signature check and its text form.
void expect_openssl_accepts(const std::string& pem, const std::string& public_key) {
  test::TempDir dir;
  test::write_file(dir / "device.csr", pem);
  const auto verified = test::run_program({"/usr/bin/openssl", "req", "-verify", "-noout", "-in", (dir / "device.csr").string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  // The verification message is searched in both output streams together, so it is found whichever
  // stream it is written to.
  EXPECT_THAT(verified.err + verified.out, HasSubstr("verify OK"));
  const auto text = test::run_program({"/usr/bin/openssl", "req", "-noout", "-text", "-in", (dir / "device.csr").string()});
  EXPECT_THAT(text.out, HasSubstr("Subject: CN = kvx-device"));
  EXPECT_THAT(text.out, HasSubstr("Requested Extensions:"));
  EXPECT_THAT(text.out, HasSubstr("ecdsa-with-SHA256"));

  const std::string der = der_of(pem);
  // CN as a UTF8String (tag 0x0C), the public key as a BIT STRING without unused bits.
  EXPECT_THAT(der, HasSubstr(std::string("\x06\x03\x55\x04\x03\x0c\x0akvx-device", 15)));
  // The 65-byte public key must follow directly as the contents of the BIT STRING.
  EXPECT_THAT(der, HasSubstr(std::string("\x03\x42\x00", 3) + public_key));
  // extensionRequest with a SET holding one empty SEQUENCE.
  EXPECT_THAT(der, HasSubstr(std::string("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x0e\x31\x02\x30\x00", 15)));
}

// The loop checks that no body line exceeds 64 characters, and that every body line except the
// last is exactly 64 characters.
TEST(DeviceCsr, SoftwareKeyRequestIsPemOfSixtyFourColumnsAndVerifies) {
  auto key = software_key();
  auto pem = build_device_csr(key);
  ASSERT_TRUE(pem) << pem.error();
  EXPECT_TRUE(pem->starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_TRUE(pem->ends_with("\n-----END CERTIFICATE REQUEST-----\n"));
  EXPECT_EQ(pem->find('\r'), std::string::npos);
  std::size_t start = pem->find('\n') + 1;
  const std::size_t end_line = pem->rfind("-----END");
  while (start < end_line) {
    const auto end = pem->find('\n', start);
    EXPECT_LE(end - start, 64u);
    if (pem->find('\n', end + 1) < end_line) {
      EXPECT_EQ(end - start, 64u);
    }
    start = end + 1;
  }
  expect_openssl_accepts(*pem, key.public_key());
  // Deterministic signatures make the same key give the same text.
  EXPECT_EQ(build_device_csr(key).value(), *pem);
}

// Asserting is_platform makes sure the request was signed by the TPM key and not by the software
// fallback.
TEST(DeviceCsr, TpmKeyRequestVerifies) {
  test::Swtpm tpm;
  test::TempDir dir;
  auto provider = platform::os::make_tpm_key_provider(tpm.connection(), dir / "platform");
  auto protector = platform::os::make_machine_protector(dir / "platform", platform::os::system_random());
  device_key::KeyServices services{*provider, *protector, platform::os::system_random()};
  auto key = device_key::create_device_key(services, "1");
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(key->is_platform());
  auto pem = build_device_csr(*key);
  ASSERT_TRUE(pem) << pem.error();
  expect_openssl_accepts(*pem, key->public_key());
  // Discarding removes the TPM key, so the test leaves no key behind in the platform directory.
  device_key::discard_device_key(std::move(*key));
}

}  // namespace
}  // namespace kvx::device_csr
