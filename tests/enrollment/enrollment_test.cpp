/*
 * Tests enroll_device. It checks an enrollment code, sends a CSR and the code to
 * /v1/enrollment/complete on a fake backend, and commits device.key, device.crt, device_id and
 * organization into the device folder. The fixture wires the fake backend, a TPM key provider and
 * a machine protector into EnrollmentServices. The TPM is unreachable by default;
 * EnrollmentWithTpm uses a software TPM instead. Cases cover code format, refused, malformed or
 * unsafe answers, error texts that quote the body, the enrollment lock, and recovery from an
 * enrollment.pending file left by a run that stopped partway. After each call the sorted folder
 * listing is compared, and after a failure only enrollment.lock may remain.
 */
#include "enrollment/enrollment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.h"
#include "enrollment/device_identity.h"
#include "key_protection/key_protection.h"
#include "platform/fs.h"
#include "platform/linux/machine_protect/machine_protector.h"
#include "platform/linux/random.h"
#include "platform/linux/tpm/tpm_key_provider.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"
#include "swtpm_support/swtpm.h"

namespace kvx::enrollment {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::FakeBackend;

// A well-formed code. Codes of 16 to 128 bytes pass. A space, a non-ASCII byte, or a length
// outside that range is refused.
constexpr std::string_view kCode = "ABCD-EFGH-IJKL-MNOP";
// This is what device.crt must hold: the certificate in accepted() once its JSON \n escapes are
// decoded into newlines.
const std::string kCertificate = "-----BEGIN CERTIFICATE-----\nMIIBdevice\n-----END CERTIFICATE-----\n";

// The "extra" field shows that unknown fields in the answer are passed over. The escaped \n in the
// source become newlines only when the JSON is decoded.
std::string accepted(std::string_view device_id = "dev-1") {
  return R"({"certificate_pem":")" + std::string("-----BEGIN CERTIFICATE-----\\nMIIBdevice\\n-----END CERTIFICATE-----\\n") +
         R"(","device_id":")" + std::string(device_id) + R"(","organization_id":"org-7","extra":1})";
}

// Names are sorted so that ElementsAre does not depend on directory order. A missing folder yields
// an empty list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class EnrollmentTest : public ::testing::Test {
 protected:
  // provider_ is declared after dir_, so dir_ already exists when this initializer uses it. keys_
  // in turn binds references to *provider_ and *protector_, so it has to stay declared below both.
  explicit EnrollmentTest(std::string tpm = test::unreachable_tpm_connection())
      : provider_(platform::os::make_tpm_key_provider(std::move(tpm), dir_ / "platform")) {}

  // An empty tpm_required makes no demand, and "1" demands a TPM. Requests still arrive at
  // "/v1/enrollment/complete" even though the base URL ends in "//".
  Result<std::string> enroll(std::string_view code = kCode, std::optional<std::string> tpm_required = std::nullopt) {
    EnrollmentServices services{keys_, std::move(tpm_required)};
    return enroll_device(code, folder_, backend_.base_url() + "//", services);
  }

  std::vector<std::string> files() const { return names_in(folder_); }
  std::vector<std::string> platform_keys() const { return names_in(dir_ / "platform" / "keys"); }

  test::TempDir dir_;
  fs::path folder_ = dir_ / "Kestovane" / "device";
  std::unique_ptr<platform::KeyProvider> provider_;
  std::unique_ptr<platform::MachineProtector> protector_ =
      platform::os::make_machine_protector(dir_ / "platform", platform::os::system_random());
  device_key::KeyServices keys_{*provider_, *protector_, platform::os::system_random()};
  FakeBackend backend_;
};

TEST_F(EnrollmentTest, AcceptedCodeCommitsTheIdentity) {
  backend_.script_json("/v1/enrollment/complete", accepted());
  auto enrolled = enroll();
  ASSERT_TRUE(enrolled) << enrolled.error();
  EXPECT_EQ(*enrolled, "dev-1");
  // enrollment.lock stays in the folder after a successful enrollment.
  EXPECT_THAT(files(), ::testing::ElementsAre("device.crt", "device.key", "device_id", "enrollment.lock", "organization"));
  EXPECT_EQ(test::read_file(folder_ / "device.crt"), kCertificate);
  EXPECT_EQ(test::read_file(folder_ / "device_id"), "dev-1");
  EXPECT_EQ(test::read_file(folder_ / "organization"), "org-7");
  auto key = device_key::load_device_key(keys_, folder_ / "device.key");
  ASSERT_TRUE(key) << key.error();
  // With no TPM reachable and none demanded, the device key is a software key.
  EXPECT_FALSE(key->is_platform());

  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/enrollment/complete");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_THAT(requests[0].raw, ::testing::Not(HasSubstr("X-KVX-")));
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["token"], kCode);
  EXPECT_THAT(body["csr_pem"].get<std::string>(), StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
  // The body starts with the csr_pem key, before token, so its keys are written in sorted order.
  EXPECT_TRUE(requests[0].body.starts_with(R"({"csr_pem":")"));

  // Enrolled: said before the code is even looked at.
  EXPECT_EQ(enroll("bad").error(), "this PC is already enrolled");
}

TEST_F(EnrollmentTest, MalformedCodesCreateNothing) {
  // The codes are 15 bytes, 129 bytes, one with a space, one with a two-byte UTF-8 letter, and an
  // empty code.
  const std::string codes[] = {std::string(15, 'a'), std::string(129, 'a'), "ABCD-EFGH IJKL-MNOP",
                               "ABCD-EFGH-\xC3\xA9IJKL-MNOP", ""};
  for (const auto& code : codes) {
    EXPECT_EQ(enroll(code).error(), "enrollment code malformed") << code;
  }
  // Not even the parent folder is created, so the code is checked before anything is written to
  // disk.
  EXPECT_FALSE(fs::exists(dir_ / "Kestovane"));
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(EnrollmentTest, CodesOfSixteenAndOneHundredTwentyEightBytesPass) {
  backend_.script_json("/v1/enrollment/complete", accepted());
  ASSERT_TRUE(enroll(std::string(16, '!')));
  // The folder is cleared first, or the second call would fail with "already enrolled".
  fs::remove_all(folder_);
  auto longest = enroll(std::string(128, '~'));
  EXPECT_TRUE(longest) << longest.error();
}

TEST_F(EnrollmentTest, RefusedOrUnusableAnswersLeaveNoKey) {
  struct Case {
    test::ScriptedAnswer answer;
    std::string error;
  };
  // The cases are a refusal, an empty device_id, a certificate not starting exactly with the PEM
  // header, a JSON array, a body that is not JSON, and a redirect that is not followed.
  const Case cases[] = {
      {{403, {}, R"({"error":"code used"})", {}}, "enrollment refused: HTTP 403"},
      {{200, {}, R"({"certificate_pem":"-----BEGIN CERTIFICATE-----x","device_id":"","organization_id":"o"})", {}},
       "malformed response"},
      {{200, {}, R"({"certificate_pem":" -----BEGIN CERTIFICATE-----x","device_id":"d","organization_id":"o"})", {}},
       "malformed response"},
      {{200, {}, R"([1,2])", {}}, "malformed response"},
      {{200, {}, "not json", {}}, "read enrollment response: "},
      {{302, {{"Location", "/elsewhere"}}, "", {}}, "read enrollment response: "},
  };
  for (const auto& c : cases) {
    backend_.script("/v1/enrollment/complete", c.answer);
    auto enrolled = enroll();
    ASSERT_FALSE(enrolled) << c.error;
    EXPECT_THAT(enrolled.error(), StartsWith(c.error));
    // Only the lock file is left, so no key survives a failed answer.
    EXPECT_THAT(files(), ::testing::ElementsAre("enrollment.lock")) << c.error;
  }
}

// An answer of the given texts; the certificate is the PEM header padded to `certificate_bytes`.
std::string answer_of(std::string device_id, std::string organization_id, std::size_t certificate_bytes = 0) {
  // Padding with 'A' continues until the text reaches certificate_bytes. With the default of 0
  // only the header and "MIIB" remain.
  std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIB";
  if (certificate.size() < certificate_bytes) certificate.append(certificate_bytes - certificate.size(), 'A');
  return nlohmann::json{{"certificate_pem", certificate}, {"device_id", device_id}, {"organization_id", organization_id}}
      .dump();
}

// Answers the service could not load, or whose texts would reach a terminal as escapes.
TEST_F(EnrollmentTest, AnswersTheServiceCouldNotUseAreRefusedAndLeaveNoKey) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Each field has its own bound: 65536 bytes for the certificate and 4096 for organization_id. On
  // top of that the whole answer must fit the pending file, which even one certificate at its
  // bound does not. C1 bytes, DEL, tab and NUL count as control characters.
  const Case cases[] = {
      {answer_of("dev-1", "org-7", 64 * 1024 + 1), "malformed response: certificate_pem over 65536 bytes"},
      {answer_of("dev-1", std::string(4097, 'o')), "malformed response: organization_id over 4096 bytes"},
      // Within its own bound, but with the rest of the answer the pending file would be unreadable.
      {answer_of("dev-1", "org-7", 64 * 1024), "malformed response: too large to keep pending"},
      {answer_of(std::string(40000, 'd'), "org-7", 40000), "malformed response: too large to keep pending"},
      {answer_of("dev-\x1b[2J\nenrolled: device forged", "org-7"), "malformed response: control character in device_id"},
      {answer_of("dev-\xc2\x9b" "2J", "org-7"), "malformed response: control character in device_id"},
      {answer_of("dev-\x7f", "org-7"), "malformed response: control character in device_id"},
      {answer_of("dev-1", "org\t7"), "malformed response: control character in organization_id"},
      {answer_of("dev-1", std::string("org\0", 4)), "malformed response: control character in organization_id"},
      // Format characters steer the terminal unseen: U+202E reverses the rest of the line.
      {answer_of("dev-\xe2\x80\xae" "evil", "org-7"), "malformed response: format character in device_id"},
      {answer_of("dev-\xef\xbb\xbf" "1", "org-7"), "malformed response: format character in device_id"},
      {answer_of("dev-1", "org-\xe2\x81\xa6" "7"), "malformed response: format character in organization_id"},
      {answer_of("dev-1", "org-\xc2\xad" "7"), "malformed response: format character in organization_id"},
  };
  for (const auto& c : cases) {
    backend_.script_json("/v1/enrollment/complete", c.body);
    EXPECT_EQ(enroll().error(), c.error);
    EXPECT_THAT(files(), ::testing::ElementsAre("enrollment.lock")) << c.error;
  }
  // Every case reached the backend, so these texts are checked on the answer after the request is
  // sent.
  EXPECT_EQ(backend_.requests().size(), std::size(cases));
}

// The reader's error quotes the body; what it quotes must not reach the terminal as controls or
// format characters.
TEST_F(EnrollmentTest, ReadingErrorsShowControlsAndBadBytesHarmlessly) {
  struct Case {
    std::string body;
    std::string shown, hidden;
  };
  // The quoted body is shown in single quotes. Each offending code point appears as <U+XXXX>,
  // printable UTF-8 is kept, and an invalid byte becomes U+FFFD. The fifth case has data after
  // valid JSON, and its newline is shown as <U+000A>.
  const Case cases[] = {
      {"\"a\xc2\x9b[2J", "'\"a<U+009B>[2J'", "\xc2\x9b"},
      {"\"a\x7f", "'\"a<U+007F>'", "\x7f"},
      {"\"a\xe2\x80\xae" "b", "'\"a<U+202E>b'", "\xe2\x80\xae"},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\xf3\xa0\x80\x81", "'\"\xc3\xa9\xf0\x9f\x98\x80<U+E0001>'", "\xf3\xa0\x80\x81"},
      {"{\"a\":1}\n\x1b", "<U+000A>", "\x1b"},
      {"\"a\xff", "a\xef\xbf\xbd", "\xff"},
  };
  for (const auto& c : cases) {
    backend_.script_json("/v1/enrollment/complete", c.body);
    const auto error = enroll().error();
    EXPECT_THAT(error, StartsWith("read enrollment response: ")) << c.shown;
    EXPECT_THAT(error, HasSubstr(c.shown));
    EXPECT_THAT(error, ::testing::Not(HasSubstr(c.hidden))) << error;
  }
}

TEST_F(EnrollmentTest, TextsAtTheReadersBoundsEnrollAndLoad) {
  // Texts at their bounds are accepted: a 4096-byte organization, a 60000-byte certificate, and a
  // device_id with non-ASCII letters that are neither control nor format characters. The identity
  // then loads back intact.
  backend_.script_json("/v1/enrollment/complete", answer_of("dev-\xc2\xa0\xc3\xa9", std::string(4096, 'o'), 60000));
  auto enrolled = enroll();
  ASSERT_TRUE(enrolled) << enrolled.error();
  EXPECT_EQ(test::read_file(folder_ / "organization").size(), 4096u);
  auto identity = load_device_identity(keys_, folder_);
  ASSERT_TRUE(identity) << identity.error();
  ASSERT_TRUE(*identity);
  EXPECT_EQ((*identity)->certificate.size(), 60000u);
}

TEST_F(EnrollmentTest, NoServerIsATransportError) {
  EnrollmentServices services{keys_, std::nullopt};
  // Nothing listens on port 1, so the failure is a transport error.
  auto enrolled = enroll_device(kCode, folder_, "https://127.0.0.1:1", services);
  ASSERT_FALSE(enrolled);
  EXPECT_THAT(enrolled.error(), StartsWith("transport: "));
  // A plain http URL to the running fake backend also fails as transport, and the backend records
  // no request.
  auto plain = enroll_device(kCode, folder_, "http://127.0.0.1:" + std::to_string(backend_.port()), services);
  EXPECT_THAT(plain.error(), StartsWith("transport: "));
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(EnrollmentTest, TpmDemandedWithoutATpmFailsAtKeyPreparation) {
  backend_.script_json("/v1/enrollment/complete", accepted());
  // The TPM is demanded but unreachable, so the run stops while preparing the key, before any
  // request is sent.
  auto enrolled = enroll(kCode, "1");
  ASSERT_FALSE(enrolled);
  EXPECT_THAT(enrolled.error(), StartsWith("key preparation: TPM required: "));
  EXPECT_TRUE(backend_.requests().empty());
  // Any other value is no demand: a software key.
  EXPECT_TRUE(enroll(kCode, "true"));
}

TEST_F(EnrollmentTest, HalfCommittedIdentityWithoutPendingFileIsRefused) {
  // A committed device_id with no pending file is refused in preflight, before the server is
  // asked.
  test::write_file(folder_ / "device_id", "dev-0");
  EXPECT_EQ(enroll().error(), "storage preflight: incomplete enrollment at device_id");
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(EnrollmentTest, HeldLockRefusesAtOnceAndAnOldLockFileDoesNot) {
  backend_.script_json("/v1/enrollment/complete", accepted());
  fs::create_directories(folder_);
  {
    // The lock is held in this process, and enrollment fails at once with os error 11 instead of
    // waiting. Once the lock is released, the lock file left behind does not block a later run.
    auto held = platform::FileLock::acquire(folder_ / "enrollment.lock");
    ASSERT_TRUE(held);
    auto enrolled = enroll();
    ASSERT_FALSE(enrolled);
    EXPECT_THAT(enrolled.error(), StartsWith("activation lock: "));
    EXPECT_THAT(enrolled.error(), HasSubstr("(os error 11)"));
  }
  EXPECT_TRUE(enroll());
}

// The state a run killed after the pending file was written leaves behind.
class InterruptedEnrollment : public EnrollmentTest {
 protected:
  // Writes enrollment.key and a protected enrollment.pending holding dev-9, org-9 and the public
  // key in hex. An empty public_key_hex means the key's own. With key_moved, the run is left
  // further along: organization and device_id are written and the key is already renamed to
  // device.key.
  void leave_pending(bool key_moved, std::string public_key_hex = {}) {
    fs::create_directories(folder_);
    auto key = device_key::create_software_key(platform::os::system_random());
    ASSERT_TRUE(key);
    ASSERT_TRUE(prepare_enrollment_key(keys_, folder_ / "enrollment.key", *key));
    PendingEnrollment pending{{"dev-9", "org-9", kCertificate},
                              public_key_hex.empty() ? hex_lower(key->public_key()) : public_key_hex};
    ASSERT_TRUE(key_protection::write_protected_key_file(*protector_, folder_ / "enrollment.pending",
                                                         pending_enrollment_text(pending)));
    if (key_moved) {
      test::write_file(folder_ / "organization", "org-9");
      test::write_file(folder_ / "device_id", "dev-9");
      fs::rename(folder_ / "enrollment.key", folder_ / "device.key");
    }
  }
};

TEST_F(InterruptedEnrollment, PendingFileIsFinishedWithoutTheServer) {
  // From either state the pending identity is committed under any well-formed code, without
  // contacting the server.
  for (const bool key_moved : {false, true}) {
    fs::remove_all(folder_);
    leave_pending(key_moved);
    auto enrolled = enroll("any-well-formed-code");
    ASSERT_TRUE(enrolled) << enrolled.error();
    EXPECT_EQ(*enrolled, "dev-9");
    EXPECT_THAT(files(), ::testing::ElementsAre("device.crt", "device.key", "device_id", "enrollment.lock", "organization"));
    EXPECT_EQ(test::read_file(folder_ / "device.crt"), kCertificate);
  }
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(InterruptedEnrollment, PendingFileOfAnotherKeyChangesNothing) {
  // A public key that does not match stops recovery, and all three files stay as they were.
  leave_pending(false, std::string(130, 'a'));
  EXPECT_EQ(enroll().error(), "recover enrollment: key does not match pending identity");
  EXPECT_THAT(files(), ::testing::ElementsAre("enrollment.key", "enrollment.lock", "enrollment.pending"));
}

// In order: a file that is not protected, then text that is not JSON, then an object with no
// identity fields, which are checked like a server answer. Next comes a valid identity with no
// enrollment.key to read, and last a control character, which is refused before device_id is
// written.
TEST_F(InterruptedEnrollment, UnreadablePendingFileIsARecoveryError) {
  fs::create_directories(folder_);
  test::write_file(folder_ / "enrollment.pending", "not protected");
  EXPECT_THAT(enroll().error(), StartsWith("recover enrollment: "));
  ASSERT_TRUE(key_protection::write_protected_key_file(*protector_, folder_ / "enrollment.pending", "{"));
  EXPECT_EQ(enroll().error(), "recover enrollment: malformed pending state");
  ASSERT_TRUE(key_protection::write_protected_key_file(*protector_, folder_ / "enrollment.pending", "{}"));
  EXPECT_EQ(enroll().error(), "recover enrollment: malformed response");
  ASSERT_TRUE(key_protection::write_protected_key_file(*protector_, folder_ / "enrollment.pending",
                                                       pending_enrollment_text({{"d", "o", kCertificate}, "00"})));
  EXPECT_THAT(enroll().error(), StartsWith("recover enrollment key: read: "));
  // Written by a run that did not check the texts: never committed, never printed.
  ASSERT_TRUE(key_protection::write_protected_key_file(
      *protector_, folder_ / "enrollment.pending", pending_enrollment_text({{"d\x1b[2J", "o", kCertificate}, "00"})));
  EXPECT_EQ(enroll().error(), "recover enrollment: malformed response: control character in device_id");
  EXPECT_FALSE(fs::exists(folder_ / "device_id"));
}

class EnrollmentWithTpm : public EnrollmentTest {
 protected:
  // tpm_ is static, so one software TPM serves every test of this class. Its connection goes to
  // the base constructor.
  EnrollmentWithTpm() : EnrollmentTest(tpm_.connection()) {}
  static test::Swtpm tpm_;
};
test::Swtpm EnrollmentWithTpm::tpm_;

TEST_F(EnrollmentWithTpm, PlatformKeyIsStoredByNameAndDeletedWhenRefused) {
  // Even when the enrollment is refused, the platform key created for the CSR is deleted, leaving
  // no key under platform/keys.
  backend_.script_json("/v1/enrollment/complete", "{}", 403);
  EXPECT_EQ(enroll(kCode, "1").error(), "enrollment refused: HTTP 403");
  EXPECT_TRUE(platform_keys().empty());
  EXPECT_THAT(files(), ::testing::ElementsAre("enrollment.lock"));

  backend_.script_json("/v1/enrollment/complete", accepted());
  ASSERT_TRUE(enroll(kCode, "1"));
  EXPECT_EQ(platform_keys().size(), 1u);
  auto key = device_key::load_device_key(keys_, folder_ / "device.key");
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(key->is_platform());
}

}  // namespace
}  // namespace kvx::enrollment
