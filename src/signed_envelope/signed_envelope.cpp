/*
 * Checks working-key certificates against a root Ed25519 key. write_canonical turns the envelope's
 * cert object into one fixed byte form, and the root signature is verified over those bytes. Only
 * after that are the fields read, through printable_field, the strict Base64 decoder and the
 * timestamp parser. The certified key is returned with its key id, and verify_with_any_key later
 * checks payloads against a list of such keys.
 */
#include "signed_envelope/signed_envelope.h"

#include <algorithm>

#include "common/text.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "json/reader.h"
#include "json/writer.h"
#include "signed_envelope/rfc3339.h"

namespace kvx::signed_envelope {
namespace {

// Checked before parsing, so an oversized text is refused without building any JSON.
constexpr std::size_t kMaxCertificateBytes = 8192;
// 7,776,000 seconds is 90 days, kept in nanoseconds to match parse_rfc3339_exact.
constexpr __int128 kMaxValidityNanoseconds = static_cast<__int128>(7'776'000) * 1'000'000'000;

void write_canonical(const nlohmann::json& value, std::string& out) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: out += "null"; break;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; break;
    // Integers are printed in full by to_string and keep their exact digits; only doubles go
    // through the writer's number form.
    case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Type::number_float: json::write_double(value.get<double>(), out); break;
    case Type::string: json::write_string(value.get_ref<const std::string&>(), out); break;
    case Type::binary: out += "null"; break;  // never produced by the parser
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_canonical(item, out);
      }
      out.push_back(']');
      break;
    }
    case Type::object: {
      // The object's map already orders its keys by their bytes.
      out.push_back('{');
      bool first = true;
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (!first) out.push_back(',');
        first = false;
        json::write_string(member.key(), out);
        out.push_back(':');
        write_canonical(member.value(), out);
      }
      out.push_back('}');
      break;
    }
  }
}

bool printable_char(char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

std::optional<crypto::Ed25519Signature> decode_signature(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto bytes = decode_base64_strict(value.get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  // A signature that is not a string, not strict Base64 or not 64 bytes gives nothing, which the
  // caller reports as a malformed envelope.
  return signature_from_bytes(*bytes);
}

}  // namespace

std::string canonical_json_bytes(const nlohmann::json& value) {
  std::string out;
  write_canonical(value, out);
  return out;
}

Result<std::string> printable_field(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return fail("field has wrong type");
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fail("field has wrong type");
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > 128 || !std::all_of(text.begin(), text.end(), printable_char)) {
    return fail("field must be printable ASCII");
  }
  return text;
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
  auto bytes = crypto::base64_decode(text);
  // Re-encoding must give back the very same text, so any text the decoder accepts that is not the
  // one encoding of its bytes is refused, for example one with nonzero unused bits.
  if (!bytes || crypto::base64_encode(*bytes) != text) return std::nullopt;
  return bytes;
}

std::optional<crypto::Ed25519Signature> signature_from_bytes(std::string_view bytes) {
  crypto::Ed25519Signature signature;
  if (bytes.size() != signature.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), signature.begin());
  return signature;
}

std::optional<crypto::Ed25519PublicKey> root_key_from_hex(std::string_view hex) {
  // 64 hex characters make the 32 key bytes; an empty text or one of any other length stops here.
  if (hex.size() != 64) return std::nullopt;
  const auto bytes = bytes_of_hex_lower(hex);
  if (!bytes) return std::nullopt;
  return crypto::Ed25519PublicKey::from_bytes(*bytes);
}

Result<WorkingKey> verify_working_key_certificate(std::string_view certificate_text,
                                                  const crypto::Ed25519PublicKey& root_key,
                                                  const std::set<std::string, std::less<>>& revoked_key_ids,
                                                  std::int64_t now_unix_nanoseconds,
                                                  std::string_view expected_purpose) {
  if (certificate_text.size() > kMaxCertificateBytes) return fail("envelope too large");

  const nlohmann::json envelope = json::parse_untrusted_text(certificate_text);
  // Exactly two members, cert and signature; an extra member makes the envelope malformed rather
  // than being ignored.
  if (!envelope.is_object() || envelope.size() != 2 || !envelope.contains("cert") ||
      !envelope.contains("signature") || !envelope["cert"].is_object()) {
    return fail("malformed envelope");
  }
  const auto signature = decode_signature(envelope["signature"]);
  if (!signature) return fail("malformed envelope");
  const nlohmann::json& cert = envelope["cert"];

  // Exactly these six names: no field may be missing, and no extra field may be signed but left
  // unchecked.
  if (cert.size() != 6) return fail("fields do not match schema");
  for (const char* key : {"key_id", "not_after", "not_before", "public_key", "purpose", "serial"}) {
    if (!cert.contains(key)) return fail("fields do not match schema");
  }

  // The signature is checked over the canonical form of the parsed cert before any field value is
  // used, so it verifies only when the same byte form was signed.
  if (!crypto::ed25519_verify(root_key, canonical_json_bytes(cert), *signature)) {
    return fail("signature not valid for root key");
  }

  if (!json::unsigned_integer(cert["serial"])) return fail("serial must be an integer");

  const auto purpose = printable_field(cert, "purpose");
  if (!purpose) return std::unexpected(purpose.error());
  if (*purpose != expected_purpose) return fail("certificate purpose does not match");

  auto key_id = printable_field(cert, "key_id");
  if (!key_id) return std::unexpected(key_id.error());
  // Revocation goes by key id, so a revoked key fails even while its certificate is in date.
  if (revoked_key_ids.contains(*key_id)) return fail("working key revoked");

  __int128 valid_from = 0, valid_until = 0;
  // Both times keep their full 128-bit nanoseconds, so the span below is exact even outside the
  // int64 range.
  for (auto [key, instant] : {std::pair{"not_before", &valid_from}, std::pair{"not_after", &valid_until}}) {
    const auto text = printable_field(cert, key);
    if (!text) return std::unexpected(text.error());
    const auto parsed = parse_rfc3339_exact(*text);
    if (!parsed) return fail("invalid timestamp");
    *instant = *parsed;
  }
  // A span of exactly 90 days passes and one nanosecond more fails. A not_after earlier than
  // not_before passes this test but fails the next one, since no instant can be both at or after
  // not_before and before not_after.
  if (valid_until - valid_from > kMaxValidityNanoseconds) return fail("working key validity too long");
  // not_before itself counts as valid and not_after does not: a now equal to not_after fails.
  if (now_unix_nanoseconds < valid_from || now_unix_nanoseconds >= valid_until) {
    return fail("working key certificate not valid now");
  }

  const auto public_key_text = printable_field(cert, "public_key");
  if (!public_key_text) return std::unexpected(public_key_text.error());
  const auto public_key_bytes = decode_base64_strict(*public_key_text);
  if (!public_key_bytes) return fail("malformed public key");
  auto public_key = working_key_from_bytes(*public_key_bytes);
  if (!public_key) return std::unexpected(public_key.error());

  // The id must be the hex SHA-256 of the decoded key bytes, so the id checked against the revoked
  // set above belongs to this very key.
  if (*key_id != key_id_of(*public_key_bytes)) return fail("key id does not match public key");
  return WorkingKey{std::move(*key_id), *public_key};
}

bool verify_with_any_key(std::span<const WorkingKey> keys, std::string_view message,
                         const crypto::Ed25519Signature& signature) {
  // Stops at the first key that verifies; an empty list verifies nothing.
  return std::any_of(keys.begin(), keys.end(), [&](const WorkingKey& key) {
    return crypto::ed25519_verify(key.public_key, message, signature);
  });
}

std::string key_id_of(std::string_view key_bytes) {
  const crypto::Digest digest = crypto::sha256(key_bytes);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<crypto::Ed25519PublicKey> working_key_from_bytes(std::string_view bytes) {
  auto key = crypto::Ed25519PublicKey::from_bytes(bytes);
  if (!key) return fail("malformed public key");
  return *key;
}

}  // namespace kvx::signed_envelope
