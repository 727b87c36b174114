/*
 * Turns an activation code into a stored device identity under a folder lock. enroll_device checks
 * the folder, makes and stores a key through make_enrollment_key and prepare_enrollment_key, and
 * sends the certificate request with complete_enrollment. It then seals the accepted answer, with
 * the key's public key, into enrollment.pending before persist_enrollment commits the identity
 * files. The key lives in enrollment.key until the commit moves it to device.key, just before
 * device.crt appears. When a pending file is found, recover finishes the commit from it without
 * the server, provided the stored key still matches.
 */
#include "enrollment/enrollment.h"

#include <array>
#include <cstdio>
#include <utility>

#include "common/text.h"
#include "crypto/p256.h"
#include "data_folder/data_root.h"
#include "data_folder/device_files.h"
#include "device_csr/device_csr.h"
#include "json/reader.h"
#include "json/writer.h"
#include "key_protection/key_protection.h"
#include "platform/fs.h"
#include "server_link/https_agent.h"
#include "server_link/signed_request.h"
#include "unicode/format_character.h"

namespace kvx::enrollment {
namespace {

namespace fs = std::filesystem;
using device_key::DeviceKey;

// Every accepted certificate_pem must begin with this line; nothing else of the PEM is checked
// here.
constexpr std::string_view kCertificateHeader = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kDeviceKey = "device.key";
constexpr std::string_view kDeviceCertificate = data_folder::kDeviceCertificateFile;
constexpr std::string_view kOrganization = data_folder::kOrganizationFile;
constexpr std::string_view kDeviceId = "device_id";
// The key file while enrollment is in progress; persist_enrollment renames it to device.key just
// before device.crt is committed.
constexpr std::string_view kEnrollmentKey = "enrollment.key";
// Sealed copy of the accepted server answer; while it exists, the commit is unfinished and
// enroll_device hands over to recover.
constexpr std::string_view kPending = "enrollment.pending";
constexpr std::string_view kLock = "enrollment.lock";

bool present(const fs::path& path) { return platform::node_kind(path).has_value(); }

void remove_quietly(const fs::path& path) { (void)platform::remove_file(path); }

// The reader quotes the bytes it stopped at; control and format characters among them are shown
// in its own <U+XXXX> form so that the printed error cannot drive a terminal.
std::string printable_reading_error(std::string_view text) {
  // The loop below works on the output of append_valid_utf8 and takes each lead byte's length from
  // it without further checks.
  std::string valid;
  append_valid_utf8(valid, text);
  std::string out;
  for (std::size_t at = 0, length = 1; at < valid.size(); at += length) {
    const auto lead = static_cast<unsigned char>(valid[at]);
    length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const auto character = std::string_view(valid).substr(at, length);
    if (!is_control_character(character) && !unicode::has_format_character(character)) {
      out.append(character);
      continue;
    }
    // Valid UTF-8: the lead's payload bits, then six from each continuation byte.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    // Example: U+202E is E2 80 AE; the lead gives 0xE2 & 0x0F = 0x2, then (0x2 << 6) | 0x00 =
    // 0x80, then (0x80 << 6) | 0x2E = 0x202E, printed as <U+202E>.
    for (const char next : character.substr(1)) code = (code << 6) | (static_cast<unsigned char>(next) & 0x3F);
    char shown[16];
    // At least four hex digits; the largest code point, <U+10FFFF>, takes 10 characters and the
    // terminator, well inside the 16-byte buffer.
    std::snprintf(shown, sizeof shown, "<U+%04X>", static_cast<unsigned>(code));
    out.append(shown);
  }
  return out;
}

// Why a body is not one JSON value, in the reader's words.
std::string json_reading_error(std::string_view body) {
  // Depth is checked first, so a body nested too deeply gets this fixed cause rather than a parser
  // message.
  if (json::nesting_depth(body) > json::kMaxUntrustedDepth) return "nested deeper than 64 levels";
  // An empty result means the body is acceptable; complete_enrollment then parses it again with
  // the same reader.
  if (!json::parse_untrusted_text(body).is_discarded()) return {};
  try {
    // The untrusted reader only reports a discarded value, so the body is parsed again with
    // nlohmann::json just to obtain the exception's message.
    const auto parsed = nlohmann::json::parse(body);
    (void)parsed;
  } catch (const std::exception& error) {
    return printable_reading_error(error.what());
  }
  return "not one JSON value";
}

// The member's text, or null when it is absent or not a string; the pointer points into value and
// is valid only while value lives.
const std::string* member_text(const nlohmann::json& value, const char* key) {
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// Texts the service's readers would refuse (stored, the device would count as enrolled but never
// load its identity or policy), and ids that would reach a terminal or a log as escapes.
Status usable_response(const EnrollmentResponse& response) {
  const auto malformed = [](std::string_view cause) { return fail(kMalformedResponse, cause); };
  // The certificate is checked only for size; the two ids are also checked for control and format
  // characters.
  if (response.certificate_pem.size() > data_folder::kMaxDeviceCertificateBytes) {
    return malformed("certificate_pem over " + std::to_string(data_folder::kMaxDeviceCertificateBytes) + " bytes");
  }
  if (response.organization_id.size() > data_folder::kMaxOrganizationBytes) {
    return malformed("organization_id over " + std::to_string(data_folder::kMaxOrganizationBytes) + " bytes");
  }
  // Format characters steer the terminal unseen too: U+202E would print the rest of the
  // confirmation line reversed.
  const std::pair<std::string_view, std::string_view> ids[] = {{"device_id", response.device_id},
                                                               {"organization_id", response.organization_id}};
  for (const auto& [name, text] : ids) {
    if (has_control_character(text)) return malformed("control character in " + std::string(name));
    if (unicode::has_format_character(text)) return malformed("format character in " + std::string(name));
  }
  return {};
}

// Writes and removes one flushed temporary file per identity file before a key is made or the
// server is asked, so a folder that cannot take writes fails early.
Status storage_preflight(const fs::path& folder) {
  for (const auto name : {"device.crt.tmp", "organization.tmp", "device_id.tmp"}) {
    const auto path = folder / name;
    auto written = platform::write_temporary_file(path, kPreflightText, platform::Flush::yes);
    // The file is removed only after a successful write, and either failure stops the preflight
    // with the file's name.
    if (written) written = platform::remove_file(path);
    if (!written) return fail("storage preflight " + std::string(name), written.error());
  }
  return {};
}

// Steps of a key that will not be used: a platform key leaves the provider, its file goes.
void drop_enrollment_key(DeviceKey key, const fs::path& key_file) {
  // The key is discarded before its file is removed; for a platform key this deletes the persisted
  // key from the provider, not just its handle.
  device_key::discard_device_key(std::move(key));
  remove_quietly(key_file);
}

// Makes the key and stores it, falling back to a software key when a platform key fails its
// preparation and no TPM is demanded. The key and its request on success.
Result<std::pair<DeviceKey, std::string>> make_enrollment_key(EnrollmentServices& services, const fs::path& key_file) {
  // create_device_key may already return a software key, when no platform key could be made and no
  // TPM is demanded.
  auto key = device_key::create_device_key(services.keys, services.tpm_required);
  if (!key) return fail("key preparation", key.error());
  // On success the key is stored in key_file and has passed its reload and signing checks.
  auto csr = prepare_enrollment_key(services.keys, key_file, *key);
  if (csr) return std::pair{std::move(*key), std::move(*csr)};
  // A failing software key, or any key when KVX_TPM_REQUIRED is exactly "1", ends here; an unset
  // variable compares unequal to "1".
  if (!key->is_platform() || services.tpm_required == "1") {
    drop_enrollment_key(std::move(*key), key_file);
    return fail(csr.error());
  }
  // Only a platform key without a TPM demand reaches here: it leaves the provider, and a software
  // key is stored in the same file instead.
  drop_enrollment_key(std::move(*key), key_file);
  auto software = device_key::create_software_key(services.keys.random);
  if (!software) return fail("key preparation", software.error());
  auto second = prepare_enrollment_key(services.keys, key_file, *software);
  // The failed file is removed; the error from prepare_enrollment_key already carries its step
  // name.
  if (!second) {
    remove_quietly(key_file);
    return fail(second.error());
  }
  return std::pair{std::move(*software), std::move(*second)};
}

// Finishes an enrollment the server accepted, without the server.
Result<std::string> recover(const fs::path& folder, device_key::KeyServices& keys) {
  auto plain = key_protection::read_protected_key_file(keys.protector, folder / kPending);
  if (!plain) return fail("recover enrollment", plain.error());
  auto pending = parse_pending_enrollment(crypto::view(*plain));
  if (!pending) return fail("recover enrollment", pending.error());
  // persist_enrollment moves enrollment.key to device.key before committing device.crt, so an
  // interrupted commit leaves the key under either name; enrollment.key is preferred while it
  // exists.
  const auto key_file = present(folder / kEnrollmentKey) ? folder / kEnrollmentKey : folder / kDeviceKey;
  auto key = device_key::load_device_key(keys, key_file);
  if (!key) return fail("recover enrollment key", key.error());
  // The key must be the one the server certified; a pending file without public_key holds an empty
  // text, which no 130-character hex key equals.
  if (hex_lower(key->public_key()) != pending->public_key_hex) {
    return fail("recover enrollment: key does not match pending identity");
  }
  // The commit rewrites all three files from the pending answer, so files the interrupted run
  // already moved are replaced by the same texts.
  if (auto persisted = persist_enrollment(folder, pending->response); !persisted) return fail(persisted.error());
  return pending->response.device_id;
}

}  // namespace

bool valid_activation_code(std::string_view code) {
  // Example: a 20-byte code of letters and digits passes; a space (0x20), DEL (0x7F) or any byte
  // from 0x80 up fails, whether char is signed or not.
  if (code.size() < 16 || code.size() > 128) return false;
  for (const char c : code) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

Result<std::string> prepare_enrollment_key(device_key::KeyServices& keys, const fs::path& key_file, DeviceKey& key) {
  // The CSR is built from the in-memory key before anything is written, so a key that cannot
  // produce one leaves no file.
  auto csr = device_csr::build_device_csr(key);
  if (!csr) return fail("key preparation", csr.error());
  {
    const auto stored = device_key::stored_form(key);
    if (stored.empty()) return fail("key encoding failed");
    if (auto written = key_protection::write_protected_key_file(keys.protector, key_file, crypto::view(stored));
        !written) {
      return fail("key storage", written.error());
    }
  }
  // Reading the file back shows that what was written can be unprotected and decoded into the same
  // key.
  auto reloaded = device_key::load_device_key(keys, key_file);
  if (!reloaded) return fail("key reopening", reloaded.error());
  if (reloaded->public_key() != key.public_key()) return fail("key reopening: identity changed");
  // The reloaded key signs and the original public key verifies, so a stored key differing from
  // the one in the CSR fails here.
  auto signature = device_key::sign_with_device_key(*reloaded, kDiskRoundTripText);
  if (!signature) return fail("key signing self-test failed");
  if (!crypto::p256::verify(key.public_key(), kDiskRoundTripText, *signature)) {
    return fail("key verification self-test failed");
  }
  // The CSR returned is the one built before storage, which the public-key comparison above ties
  // to the stored key.
  return csr;
}

Result<EnrollmentResponse> complete_enrollment(std::string_view base_url, std::string_view code,
                                               std::string_view csr_pem) {
  // The code is checked before any request is made, so a malformed code gives kCodeMalformed
  // without network traffic.
  if (!valid_activation_code(code)) return fail(std::string(kCodeMalformed));
  // The body holds exactly two members, csr_pem and token; the activation code goes out as the
  // token.
  const std::string body = json::Value::object().set("csr_pem", csr_pem).set("token", code).dump();
  server_link::HttpRequest request{.method = "POST",
                                   .url = server_link::join_url(base_url, kEnrollmentPath),
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = body,
                                   .timeout = server_link::kRequestTimeout,
                                   .body_limit = kEnrollmentAnswerLimit};
  auto answer = server_link::send_https(request);
  if (!answer) {
    // A failure while reading the answer is renamed: "read: {cause}" becomes "read enrollment
    // response: {cause}"; any other transport error passes through unchanged.
    if (answer.error().starts_with("read: ")) {
      return fail("read enrollment response", std::string_view(answer.error()).substr(6));
    }
    return fail(answer.error());
  }
  // Any status below 400 goes on to the body checks; a refusal reports only the status number, not
  // the body.
  if (answer->status >= 400) return fail("enrollment refused: HTTP " + std::to_string(answer->status));
  if (auto reading = json_reading_error(answer->body); !reading.empty()) {
    return fail("read enrollment response", reading);
  }
  // The body is parsed a second time with the untrusted reader, which the check above has shown
  // accepts it.
  return parse_enrollment_response(json::parse_untrusted_text(answer->body));
}

Result<EnrollmentResponse> parse_enrollment_response(const nlohmann::json& value) {
  if (!value.is_object()) return fail(std::string(kMalformedResponse));
  const auto* device_id = member_text(value, "device_id");
  const auto* organization_id = member_text(value, "organization_id");
  const auto* certificate = member_text(value, "certificate_pem");
  // Missing, non-text or empty ids, and a certificate not starting with the PEM header, all give
  // the bare "malformed response".
  if (device_id == nullptr || device_id->empty() || organization_id == nullptr || organization_id->empty() ||
      certificate == nullptr || !certificate->starts_with(kCertificateHeader)) {
    return fail(std::string(kMalformedResponse));
  }
  EnrollmentResponse response{*device_id, *organization_id, *certificate};
  // Size and character checks come after the shape checks, so their causes only appear for
  // otherwise well-formed answers.
  if (auto usable = usable_response(response); !usable) return fail(usable.error());
  return response;
}

std::string pending_enrollment_text(const PendingEnrollment& pending) {
  // The response members sit at the top level beside public_key, so parse_pending_enrollment can
  // hand the whole object to parse_enrollment_response.
  return json::Value::object()
      .set("certificate_pem", pending.response.certificate_pem)
      .set("device_id", pending.response.device_id)
      .set("organization_id", pending.response.organization_id)
      .set("public_key", pending.public_key_hex)
      .dump();
}

Result<PendingEnrollment> parse_pending_enrollment(std::string_view text) {
  const auto value = json::parse_untrusted_text(text);
  // Unreadable JSON gives "malformed pending state"; a wrong shape gives the response's own
  // errors.
  if (value.is_discarded()) return fail("malformed pending state");
  auto response = parse_enrollment_response(value);
  if (!response) return fail(response.error());
  PendingEnrollment pending{std::move(*response), {}};
  // A missing or non-text key is no key: it matches none.
  if (const auto* key = member_text(value, "public_key")) pending.public_key_hex = *key;
  return pending;
}

Status persist_enrollment(const fs::path& folder, const EnrollmentResponse& response) {
  // The certificate comes last because its presence is what enroll_device takes as enrolled.
  const std::array<std::pair<std::string_view, const std::string*>, 3> files = {{
      {kOrganization, &response.organization_id},
      {kDeviceId, &response.device_id},
      {kDeviceCertificate, &response.certificate_pem},
  }};
  for (const auto& [name, text] : files) {
    const auto target = folder / name;
    const auto temporary = folder / (std::string(name) + ".tmp");
    // Each text is written to its name with ".tmp" appended, flushed, and then moved over its
    // target.
    if (auto written = platform::write_temporary_file(temporary, *text, platform::Flush::yes); !written) {
      return fail("write " + std::string(name), written.error());
    }
    // The key is committed before the certificate, which marks the device as enrolled.
    if (name == kDeviceCertificate && present(folder / kEnrollmentKey)) {
      if (auto moved = platform::move_over(folder / kEnrollmentKey, folder / kDeviceKey, platform::Flush::yes);
          !moved) {
        return fail("commit device key", moved.error());
      }
    }
    if (auto moved = platform::move_over(temporary, target, platform::Flush::yes); !moved) {
      return fail("commit " + std::string(name), moved.error());
    }
  }
  // The pending file is dropped only after all three commits succeed; any earlier failure leaves
  // it for recover.
  remove_quietly(folder / kPending);
  return {};
}

Result<std::string> enroll_device(std::string_view code, const fs::path& folder, std::string_view base_url,
                                  EnrollmentServices& services) {
  // Checked before the lock for a quick refusal and again after it, since another run may finish
  // between the check and the lock.
  if (present(folder / kDeviceCertificate)) return fail(std::string(kAlreadyEnrolled));
  if (!valid_activation_code(code)) return fail(std::string(kCodeMalformed));
  if (auto hardened = data_folder::harden_dir(folder); !hardened) return fail("storage preflight", hardened.error());
  auto lock = platform::FileLock::acquire(folder / kLock);
  if (!lock) return fail("activation lock", lock.error());
  if (present(folder / kDeviceCertificate)) return fail(std::string(kAlreadyEnrolled));
  // An accepted but uncommitted enrollment is finished from the pending file; the code given now
  // is not used.
  if (present(folder / kPending)) return recover(folder, services.keys);

  // Identity files with neither a pending file nor a certificate are a state recover cannot
  // finish, so enrollment refuses to overwrite them.
  for (const auto name : {kDeviceKey, kDeviceCertificate, kOrganization, kDeviceId}) {
    if (present(folder / name)) return fail("storage preflight: incomplete enrollment at " + std::string(name));
  }
  if (auto checked = storage_preflight(folder); !checked) return fail(checked.error());

  const auto key_file = folder / kEnrollmentKey;
  auto prepared = make_enrollment_key(services, key_file);
  if (!prepared) return fail(prepared.error());
  auto& [key, csr] = *prepared;

  auto response = complete_enrollment(base_url, code, csr);
  if (!response) {
    // A refused or failed request discards the new key and removes its file.
    drop_enrollment_key(std::move(key), key_file);
    return fail(response.error());
  }
  // The public key is stored as lower-case hex beside the answer, so recover can tell whether the
  // key file still holds the certified key.
  const std::string pending = pending_enrollment_text({*response, hex_lower(key.public_key())});
  auto sealed = key_protection::protect_key_file_content(services.keys.protector, pending);
  if (!sealed) return fail("persist accepted enrollment", sealed.error());
  // A pending file recovery could not read back would leave the device stuck half enrolled.
  if (sealed->size() > key_protection::kMaxProtectedKeyFileBytes) {
    drop_enrollment_key(std::move(key), key_file);
    return fail(kMalformedResponse, "too large to keep pending");
  }
  // The pending file is stored before any identity file, so an interruption from here on is
  // finished by recover on the next run.
  if (auto stored = key_protection::store_protected_key_file(folder / kPending, *sealed); !stored) {
    return fail("persist accepted enrollment", stored.error());
  }
  if (auto persisted = persist_enrollment(folder, *response); !persisted) return fail(persisted.error());
  return response->device_id;
}

}  // namespace kvx::enrollment
