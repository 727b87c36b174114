/*
 * Checks a model manifest in three stages. offered_version reads an unchecked envelope's version
 * so that a sync can skip a stale offer cheaply. verified_manifest_body checks the envelope's
 * shape and its signature against the trusted working keys and returns the signed body.
 * check_manifest_body then applies the field rules to that body in a fixed order and yields the
 * parts the sync uses. It only reads the body; what ties the body to a signature is
 * verified_manifest_body.
 */
#include "model_pack/manifest.h"

#include <algorithm>
#include <array>

#include "json/reader.h"
#include "signed_envelope/rfc3339.h"

namespace kvx::model_pack {
namespace {

// Refusal text for a field that is present but has the wrong JSON type; here it is used for
// schema_version.
constexpr std::string_view kWrongType = "field has wrong type";
// The eight string fields read through printable_field; with schema_version they make up the nine
// members the body must hold. The structured binding below unpacks them by position, so this order
// and that binding must change together.
constexpr std::array<std::string_view, 8> kTextFields = {"model_id",   "model_version", "minimum_agent_version",
                                                         "sha256",     "created_at",    "expires_at",
                                                         "evaluation_id", "release_channel"};
// Only these exact strings are accepted; "Stable" or any other spelling is refused.
constexpr std::array<std::string_view, 3> kChannels = {"beta", "stable", "canary"};

// Accepts an integer JSON number of zero or more, whether nlohmann stores it as unsigned or
// signed; a float such as 1.0 is refused.
bool non_negative_integer(const nlohmann::json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// True only for exactly 64 characters from 0-9 and a-f, so an upper-case or 63-character digest
// fails.
bool lowercase_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Nothing else in the envelope is checked, signature included, so this result may only be used to
// skip an offer, never to accept one.
std::optional<versions::Version> offered_version(const nlohmann::json& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  const auto body = envelope.find("manifest");
  if (body == envelope.end() || !body->is_object()) return std::nullopt;
  const auto version = body->find("model_version");
  if (version == body->end() || !version->is_string()) return std::nullopt;
  auto parsed = versions::parse_version(version->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return *parsed;
}

Result<nlohmann::json> verified_manifest_body(std::string_view envelope_text,
                                              std::span<const signed_envelope::WorkingKey> keys) {
  if (envelope_text.size() > kMaxManifestBytes) return fail("manifest too large");
  auto envelope = json::parse_untrusted_text(envelope_text);
  constexpr std::string_view kMalformed = "malformed envelope";
  // Exactly two members: an envelope with any extra key is malformed even when its manifest and
  // signature are good.
  if (!envelope.is_object() || envelope.size() != 2) return fail(std::string(kMalformed));
  const auto body = envelope.find("manifest");
  const auto signature_text = envelope.find("signature");
  if (body == envelope.end() || !body->is_object()) return fail(std::string(kMalformed));
  if (signature_text == envelope.end() || !signature_text->is_string()) return fail(std::string(kMalformed));
  const auto signature_bytes = signed_envelope::decode_base64_strict(signature_text->get_ref<const std::string&>());
  if (!signature_bytes) return fail(std::string(kMalformed));
  const auto signature = signed_envelope::signature_from_bytes(*signature_bytes);
  if (!signature) return fail(std::string(kMalformed));
  // The signature covers the canonical JSON encoding of the body, not the received text, so the
  // key order or spacing of the text does not affect the result.
  if (!signed_envelope::verify_with_any_key(keys, signed_envelope::canonical_json_bytes(*body), *signature)) {
    return fail("signature not valid for any trusted key");
  }
  return std::move(*body);
}

Result<ModelManifest> check_manifest_body(const nlohmann::json& body, const versions::Version& agent_version,
                                          const std::optional<versions::Version>& floor,
                                          std::int64_t now_unix_nanoseconds) {
  // A body with a tenth member, even an unknown one, is refused here before any field is read.
  if (!body.is_object() || body.size() != 9) return fail("manifest fields do not match schema");
  std::array<std::string, kTextFields.size()> text;
  for (std::size_t i = 0; i < kTextFields.size(); ++i) {
    // printable_field's error text becomes the refusal unchanged.
    auto field = signed_envelope::printable_field(body, kTextFields[i]);
    if (!field) return fail(std::move(field.error()));
    text[i] = std::move(*field);
  }
  const auto& [model_id, model_version_text, minimum_version_text, sha256, created_at_text, expires_at_text,
               evaluation_id, release_channel] = text;
  const auto schema = body.find("schema_version");
  if (schema == body.end() || !non_negative_integer(*schema)) return fail(std::string(kWrongType));

  const auto model_version = versions::parse_version(model_version_text);
  if (!model_version) return fail("invalid version");
  const auto minimum_version = versions::parse_version(minimum_version_text);
  if (!minimum_version) return fail("invalid version");
  if (std::find(kChannels.begin(), kChannels.end(), release_channel) == kChannels.end()) {
    return fail("unknown release channel");
  }
  if (!lowercase_hex_digest(sha256)) return fail("sha256 must be 64 lowercase hex chars");
  // Exact instants: times past 2262 would all clamp to the same 64-bit value.
  const auto created_at = signed_envelope::parse_rfc3339_exact(created_at_text);
  if (!created_at) return fail("invalid timestamp");
  const auto expires_at = signed_envelope::parse_rfc3339_exact(expires_at_text);
  if (!expires_at) return fail("invalid timestamp");
  // Equal timestamps are refused as well as reversed ones.
  if (*expires_at <= *created_at) return fail("expires_at must be after created_at");
  // A manifest whose expiry equals now already counts as expired.
  if (*expires_at <= now_unix_nanoseconds) return fail("manifest expired");
  // Example: a minimum of 2.1.0 with agent 2.0.5 refuses; an equal version passes.
  if (*minimum_version > agent_version) return fail("agent too old for this model");
  // The floor itself is refused as well, so re-offering the last accepted version counts as a
  // replay.
  if (floor && *model_version <= *floor) return fail(std::string(kReplay));
  // The identifier becomes the model file's stem, which must stay inside the models folder.
  if (model_id.find('/') != std::string::npos || model_id.find("..") != std::string::npos) {
    return fail("model_id must not contain \"/\" or \"..\"");
  }
  // Only three fields leave this function; the others serve only as checks.
  return ModelManifest{model_id, *model_version, sha256};
}

}  // namespace kvx::model_pack
