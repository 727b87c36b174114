/*
 * Verifies a file's detached CMS signature without loading the whole file. A locator finds the DER
 * blob, the signer certificate is picked from those the blob carries, and the content digest is
 * checked by streaming the signed range from the file through a custom BIO. The chain is then
 * built against the built-in roots, and the signer must allow code signing. Each failure maps to a
 * SignatureStatus that status_text renders as a hexadecimal code. The two public entry points
 * differ only in the locator, and both empty OpenSSL's error queue afterwards.
 */
#include "integrity/file_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "build_settings/build_settings.h"
#include "integrity/signature_location.h"
#include "platform/read_only_file.h"

namespace kvx::integrity {
namespace {

// Content is read in large blocks: the CMS layer itself asks for 4 KiB at a time.
constexpr int kContentBufferBytes = 1 << 18;

// Adapts an OpenSSL free function to a unique_ptr deleter, so each handle is released on every
// return path.
template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using Cms = std::unique_ptr<CMS_ContentInfo, Freer<CMS_ContentInfo_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free_all>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX_free>>;
struct CertStackFreer {
  // pop_free drops each certificate's reference and then frees the stack, matching the references
  // CMS_get1_certs hands out.
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
using CertStack = std::unique_ptr<STACK_OF(X509), CertStackFreer>;

// The built-in code-signing roots, read once for the life of the process.
X509_STORE* built_in_roots() {
  // As a function-local static the store is built once, even under concurrent first calls.
  // X509_STORE_add_cert takes its own reference, so X509_free only drops the one this loop holds.
  static X509_STORE* const roots = [] {
    X509_STORE* store = X509_STORE_new();
    const std::string_view pem = build_settings::code_signing_roots_pem();
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    ERR_clear_error();  // the end of the PEM text
    return store;
  }();
  return roots;
}

// The signed bytes of the file, read from it in place as the CMS layer digests them.
struct ContentRange {
  const platform::ReadOnlyFile& file;
  std::uint64_t position = 0;
  std::uint64_t end = 0;
  bool failed = false;
};

// Serves reads from the file at position and caps each one at end. For example, with end 1000,
// position 900 and length 4096, n is 100. A return of 0 with *read 0 ends the data. A failed file
// read also returns 0 but sets failed, which lets verify tell an unreadable file from a digest
// mismatch.
int read_range(BIO* bio, char* data, std::size_t length, std::size_t* read) {
  auto& range = *static_cast<ContentRange*>(BIO_get_data(bio));
  *read = 0;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, range.end - range.position));
  if (n == 0) return 0;
  if (!range.file.read_at(range.position, data, n)) {
    range.failed = true;
    return 0;
  }
  range.position += n;
  *read = n;
  return 1;
}

long control_range(BIO* bio, int command, long, void*) {
  const auto& range = *static_cast<ContentRange*>(BIO_get_data(bio));
  // EOF is reported once position reaches end; FLUSH succeeds, and every other command answers 0.
  if (command == BIO_CTRL_EOF) return range.position == range.end ? 1 : 0;
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* range_method() {
  static BIO_METHOD* const method = [] {
    // The method is created once and never freed. BIO_get_new_index gives it a type number of its
    // own, flagged as a source/sink.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kvx file range");
    BIO_meth_set_read_ex(m, read_range);
    BIO_meth_set_ctrl(m, control_range);
    // The create callback only marks the BIO initialised. The BIO owns nothing, because the
    // ContentRange lives on verify's stack.
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// Only the expired and not-yet-valid errors map to expired. Every other chain error, including an
// unknown issuer, reads as untrusted_root.
SignatureStatus chain_status(int verify_error) {
  return verify_error == X509_V_ERR_CERT_HAS_EXPIRED || verify_error == X509_V_ERR_CERT_NOT_YET_VALID
             ? SignatureStatus::expired
             : SignatureStatus::untrusted_root;
}

bool allows_code_signing(X509* cert) {
  // The extension flag must be present before the code-signing bit counts, so a certificate
  // without an extended key usage extension is refused.
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) != 0;
}

std::string organization_of(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(subject, NID_organizationName, -1);
  // A subject without an O entry yields an empty string, as does a failed UTF-8 conversion.
  if (index < 0) return "";
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  if (length < 0) return "";
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

using Locator = std::expected<SignatureSpan, SignatureStatus> (*)(const platform::ReadOnlyFile&);

Result<std::string> verify(const std::filesystem::path& path, Locator locate) {
  const auto invalid = [&](SignatureStatus status) { return fail(status_text(path, status)); };
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) {
    return invalid(file.error() == platform::ReadOnlyFile::OpenFailure::missing ? SignatureStatus::missing_file
                                                                                : SignatureStatus::unreadable);
  }
  const auto span = locate(*file);
  if (!span) return invalid(span.error());

  std::vector<unsigned char> der(span->length);
  if (!file->read_at(span->offset, reinterpret_cast<char*>(der.data()), der.size())) {
    return invalid(SignatureStatus::unreadable);
  }
  const unsigned char* next = der.data();
  Cms cms(d2i_CMS_ContentInfo(nullptr, &next, static_cast<long>(der.size())));
  // The blob must parse with no trailing bytes (next stops exactly at the end), be SignedData, be
  // detached so that the content comes from the file, and name at least one signer.
  if (!cms || next != der.data() + der.size() || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      CMS_is_detached(cms.get()) != 1 || sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) < 1) {
    return invalid(SignatureStatus::no_signature);
  }

  // The signing certificate: the one the first signer names, among those the signature carries.
  CMS_SignerInfo* first = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  CertStack certs(CMS_get1_certs(cms.get()));
  X509* signer = nullptr;
  for (int i = 0; certs && i < sk_X509_num(certs.get()) && !signer; ++i) {
    if (CMS_SignerInfo_cert_cmp(first, sk_X509_value(certs.get(), i)) == 0) signer = sk_X509_value(certs.get(), i);
  }
  if (!signer) return fail(path.string() + ": no signer certificate");

  // The content's digest and the signature over it; the chain is checked below, for code signing.
  ContentRange range{*file, 0, span->content_length};
  Bio content(BIO_new(BIO_f_buffer()));
  BIO* source = BIO_new(range_method());
  BIO_set_data(source, &range);
  // After the push, content owns source, and BIO_free_all releases both. The buffer makes the file
  // reads kContentBufferBytes long instead of the small ones CMS asks for.
  BIO_push(content.get(), source);
  BIO_set_read_buffer_size(content.get(), kContentBufferBytes);
  // CMS_NO_SIGNER_CERT_VERIFY leaves the chain to the store context below, where only the built-in
  // roots anchor it. CMS_BINARY keeps the bytes as they are, so the digest covers exactly what the
  // file holds.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return invalid(range.failed ? SignatureStatus::unreadable : SignatureStatus::digest_mismatch);
  }

  StoreContext context(X509_STORE_CTX_new());
  // The certificates the signature carries serve only as untrusted intermediates; the anchor must
  // come from built_in_roots.
  if (!context || X509_STORE_CTX_init(context.get(), built_in_roots(), signer, certs.get()) != 1) {
    return invalid(SignatureStatus::untrusted_root);
  }
  if (X509_verify_cert(context.get()) != 1) return invalid(chain_status(X509_STORE_CTX_get_error(context.get())));
  if (!allows_code_signing(signer)) return invalid(SignatureStatus::wrong_usage);
  return organization_of(signer);
}

}  // namespace

bool signer_matches(std::string_view found, std::string_view expected) { return !expected.empty() && found == expected; }

std::string status_text(const std::filesystem::path& path, SignatureStatus status) {
  char code[9];
  // The buffer holds eight hex digits plus the terminator; digest_mismatch, for example, prints as
  // 80096010.
  std::snprintf(code, sizeof code, "%08x", static_cast<std::uint32_t>(status));
  return path.string() + ": signature not valid (0x" + code + ")";
}

Result<std::string> signer_organization(const std::filesystem::path& path) {
  auto organization = verify(path, find_appended_signature);
  ERR_clear_error();  // the reasons are in the result; the thread's queue must not grow
  return organization;
}

Result<std::string> package_signer_organization(const std::filesystem::path& path) {
  auto organization = verify(path, find_package_signature);
  ERR_clear_error();
  return organization;
}

}  // namespace kvx::integrity
