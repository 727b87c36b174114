/*
 * Plays a backend's device certificate authority in tests, using a CA certificate and key loaded
 * from fixtures. issue accepts a PEM request only if its key is P-256 and its own signature
 * verifies; it then signs a client certificate and records the exact PEM together with the 65-byte
 * public point it certifies. verify accepts a recorded request only if that record holds its
 * certificate header byte for byte. It must also carry exactly one of each signing header, a
 * timestamp within the allowed skew and an ECDSA signature over the canonical text. A request can
 * therefore pass only after issue has run for its key. One mutex guards the record and the serial
 * counter.
 */
#include "device_ca_support/device_ca.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>

#include "common/text.h"
#include "openssl_support/openssl_check.h"
#include "openssl_support/openssl_handle.h"
#include "server_link/signed_request.h"
#include "support/temp_dir.h"

namespace kvx::test {
namespace {

using openssl::Deleter;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Request = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// A memory BIO made this way reads the view in place. The text must outlive the BIO, which holds
// here because each reader is used only inside the call that creates it.
Bio reader_of(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Memory BIO data is not NUL-terminated, so the copy takes exactly the reported size.
std::string text_of(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The 65-byte point of a P-256 key, or nothing for any other key.
std::optional<std::string> p256_point(EVP_PKEY* key) {
  // A group name longer than the 64-byte buffer fails the call, and the key is then treated as not
  // P-256.
  char group[64] = {};
  std::size_t group_size = 0;
  if (!EVP_PKEY_is_a(key, "EC") ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_size) != 1 ||
      std::string_view(group) != "prime256v1") {
    return std::nullopt;
  }
  // 65 bytes is the uncompressed point form: one prefix byte and two 32-byte coordinates. A key
  // reporting any other size is rejected.
  unsigned char point[65];
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &size) != 1 || size != 65) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(point), size);
}

// Seconds since 1970 of a "%Y-%m-%dT%H:%M:%SZ" text.
std::optional<std::int64_t> unix_seconds_of_text(const std::string& text) {
  // The regex fixes the exact shape first, because strptime alone accepts looser text, such as
  // fields without leading zeros, and stops silently before trailing characters.
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  if (!std::regex_match(text, form)) return std::nullopt;
  std::tm tm{};
  if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) return std::nullopt;
  // timegm reads the fields as UTC, which matches the trailing Z.
  return static_cast<std::int64_t>(timegm(&tm));
}

// Names compare without regard to ASCII case, so "x-kvx-timestamp" and "X-KVX-Timestamp" both
// count. verify relies on this to refuse a header sent twice under different spellings.
std::size_t count_headers(const RecordedRequest& request, std::string_view name) {
  std::size_t count = 0;
  for (const auto& [key, value] : request.headers) {
    count += equal_ignoring_ascii_case(key, name);
  }
  return count;
}

}  // namespace

// Keeps the OpenSSL handles out of the header; the handles free the certificate and key when the
// CA is destroyed.
struct DeviceCa::Authority {
  X509Ptr certificate;
  Pkey key;
};

DeviceCa::DeviceCa() : authority_(std::make_unique<Authority>()) {
  const auto certificate = read_file(fixture_path("device/ca.crt"));
  const auto key = read_file(fixture_path("device/ca.key"));
  authority_->certificate.reset(PEM_read_bio_X509(reader_of(certificate).get(), nullptr, nullptr, nullptr));
  authority_->key.reset(PEM_read_bio_PrivateKey(reader_of(key).get(), nullptr, nullptr, nullptr));
  // If either fixture fails to parse, the constructor throws, so a constructed CA always holds
  // both a certificate and a key.
  if (!authority_->certificate || !authority_->key) throw std::runtime_error("device CA fixture does not load");
}

DeviceCa::~DeviceCa() = default;

Result<std::string> DeviceCa::issue(std::string_view csr_pem, std::int64_t now) {
  const Request request(PEM_read_bio_X509_REQ(reader_of(csr_pem).get(), nullptr, nullptr, nullptr));
  if (!request) return fail("certificate request: not a PEM certificate request");
  EVP_PKEY* public_key = X509_REQ_get0_pubkey(request.get());
  // A request with no public key, or with a key that is not P-256, gets the same error.
  const auto point = public_key == nullptr ? std::nullopt : p256_point(public_key);
  if (!point) return fail("certificate request: not a P-256 key");
  // The request's own signature proves that the requester holds the private key for the point
  // being certified.
  if (X509_REQ_verify(request.get(), public_key) != 1) return fail("certificate request: signature does not verify");

  // Everything from here on touches serial_ and issued_, so the parsing and checks above run
  // without the lock.
  std::lock_guard lock(mutex_);
  const X509Ptr certificate(X509_new());
  time_t at = static_cast<time_t>(now);
  // The value 2 means X.509 version 3, which the extensions added below require.
  X509_set_version(certificate.get(), 2);
  // The post-increment gives the first certificate serial 1 and each later one the next number,
  // within this CA instance.
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial_++);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(authority_->certificate.get()));
  X509_set_subject_name(certificate.get(), X509_REQ_get_subject_name(request.get()));
  // Valid from now − 3600 s to now + 30 days, so a verifier whose clock is up to an hour behind
  // `now` still finds the certificate current.
  X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, -3600, &at);
  X509_time_adj_ex(X509_getm_notAfter(certificate.get()), 30, 0, &at);
  X509_set_pubkey(certificate.get(), public_key);
  X509V3_CTX context;
  X509V3_set_ctx(&context, authority_->certificate.get(), certificate.get(), nullptr, nullptr, 0);
  // The extensions mark an end-entity certificate for digital signatures and client authentication
  // only.
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                                   std::pair{NID_key_usage, "critical,digitalSignature"},
                                   std::pair{NID_ext_key_usage, "clientAuth"}}) {
    const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // On any failure the function returns before signing, and the handle frees the partly built
    // certificate.
    if (!extension || X509_add_ext(certificate.get(), extension.get(), -1) != 1) return fail("certificate extension");
  }
  if (X509_sign(certificate.get(), authority_->key.get(), EVP_sha256()) == 0) return fail("certificate signing");
  const Bio out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(out.get(), certificate.get()) != 1) return fail("certificate encoding");
  auto pem = text_of(out.get());
  // The key is the exact PEM text, which is why verify demands that the header carry the
  // certificate exactly as issued.
  issued_.emplace(pem, *point);
  return pem;
}

Status DeviceCa::verify(const RecordedRequest& request, std::int64_t now) const {
  for (const auto name : {server_link::kCertificateHeader, server_link::kTimestampHeader, server_link::kSignatureHeader}) {
    if (count_headers(request, name) != 1) return fail(std::string(name) + ": not one header");
  }
  std::string certificate, signature;
  try {
    // Each header is dereferenced without a check because the count loop above proved each one
    // present exactly once.
    certificate = openssl::unbase64(*request.header(server_link::kCertificateHeader));
    signature = openssl::unbase64(*request.header(server_link::kSignatureHeader));
  } catch (const std::invalid_argument&) {
    return fail("certificate or signature header: not Base64");
  }
  std::string public_key;
  {
    std::lock_guard lock(mutex_);
    const auto issued = issued_.find(certificate);
    if (issued == issued_.end()) return fail("certificate: not one the device CA issued");
    public_key = issued->second;
  }
  const auto timestamp = *request.header(server_link::kTimestampHeader);
  const auto signed_at = unix_seconds_of_text(timestamp);
  if (!signed_at) return fail("timestamp: " + timestamp + " is not a time text");
  // The window is inclusive on both ends: with now = 1000, signing times 700 through 1300 pass.
  if (*signed_at < now - kAllowedSkewSeconds || *signed_at > now + kAllowedSkewSeconds) {
    // The message gives the signed offset from the backend's time, negative when the request
    // claims an earlier time.
    return fail("timestamp: " + timestamp + " is " + std::to_string(*signed_at - now) + " s from the backend's time");
  }
  // Without a '?', find gives npos, and substr keeps the whole target.
  const auto path = request.target.substr(0, request.target.find('?'));
  if (!openssl::verify_p256_der(public_key, server_link::canonical_text(request.method, path, request.body, timestamp),
                                signature)) {
    return fail("signature: does not verify over the canonical text with the enrolled key");
  }
  return {};
}

std::size_t DeviceCa::issued() const {
  std::lock_guard lock(mutex_);
  return issued_.size();
}

}  // namespace kvx::test
