/*
 * Checks the signed release metadata the backend offers. verify_release_answer verifies the
 * working-key certificate against the root key, bounds the release text, splits it into record and
 * signature with parse_release_envelope, checks the signature with the certified key, and passes
 * the record to check_release_record. That function applies the schema and value rules in a fixed
 * order and compares the version with the installed agent and the rollback floor, so each refusal
 * names the first rule that failed.
 */
#include "release_check/release_record.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "common/text.h"
#include "json/reader.h"
#include "signed_envelope/rfc3339.h"
#include "signed_envelope/signed_envelope.h"

namespace kvx::release_check {
namespace {

namespace envelope = signed_envelope;
using update_staging::AcceptedRelease;

constexpr std::string_view kWrongType = "field has wrong type";
constexpr std::string_view kMalformedEnvelope = "malformed envelope";
constexpr std::string_view kProduct = "kvx-agent";

bool is_object_member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_object();
}

// A JSON integer without sign, fraction or exponent.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  return json::unsigned_integer(*found);
}

bool plain_package_name(std::string_view name) {
  // Needs a name ending in ".msi" and no path separator or drive colon, so "../x.msi" and
  // "C:x.msi" both fail.
  return name.size() >= 4 && name.ends_with(".msi") && name.find_first_of("/\\:") == std::string_view::npos;
}

std::optional<crypto::Digest> lower_hex_digest(std::string_view text) {
  // 64 hex characters decode to the 32 bytes copied into the digest.
  if (text.size() != 64) return std::nullopt;
  const auto bytes = bytes_of_hex_lower(text);
  if (!bytes) return std::nullopt;
  crypto::Digest digest{};
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

}  // namespace

Result<AcceptedRelease> check_release_record(const nlohmann::json& record, const ReleaseContext& context) {
  // Ten members exactly, eight text members plus schema_version and size; since each is then
  // looked up, an extra or unknown member cannot pass in place of a required one.
  if (!record.is_object() || record.size() != 10) return fail("release fields do not match schema");

  // Every text member first, in this order, so a missing or unprintable one is named before any
  // rule on the values.
  constexpr std::array<std::string_view, 8> kTextMembers = {"product",  "version",   "minimum_from_version",
                                                            "file_name", "sha256",   "created_at",
                                                            "expires_at", "release_channel"};
  std::array<std::string, 8> text;
  for (std::size_t i = 0; i < kTextMembers.size(); ++i) {
    auto member = envelope::printable_field(record, kTextMembers[i]);
    if (!member) return fail(member.error());
    text[i] = std::move(*member);
  }
  const auto& [product, version_text, minimum_text, file_name, sha256_text, created_text, expires_text, channel] =
      text;

  const auto schema = unsigned_member(record, "schema_version");
  if (!schema) return fail(std::string(kWrongType));
  // Only schema 1 is accepted; the type check comes first, so "1" as a string reads as a wrong
  // type.
  if (*schema != 1) return fail("unsupported release schema version");
  if (product != kProduct) return fail("release is for another product");
  auto version = versions::parse_version(version_text);
  if (!version) return fail(version.error());
  auto minimum = versions::parse_version(minimum_text);
  if (!minimum) return fail(minimum.error());
  if (!plain_package_name(file_name)) return fail("file_name must be a plain .msi name");
  const auto size = unsigned_member(record, "size");
  if (!size) return fail(std::string(kWrongType));
  // Zero bytes and anything above the staging limit are both out of range.
  if (*size < 1 || *size > update_staging::kMaxPackageSize) return fail("package size out of range");
  const auto digest = lower_hex_digest(sha256_text);
  if (!digest) return fail("sha256 must be 64 lowercase hex chars");
  if (channel != "stable" && channel != "canary" && channel != "beta") return fail("unknown release channel");
  // Exact instants: times past 2262 would all clamp to the same 64-bit value.
  const auto created = envelope::parse_rfc3339_exact(created_text);
  if (!created) return fail("invalid timestamp");
  const auto expires = envelope::parse_rfc3339_exact(expires_text);
  if (!expires) return fail("invalid timestamp");
  if (*expires <= *created) return fail("expires_at must be after created_at");
  // A record is refused from the instant it expires, not only after it.
  if (context.now >= *expires) return fail("release metadata expired");
  // The floor is raised before the installer starts; an agent still older than the floor, or of
  // the floor's version but not configured, means that release was handed over but never
  // installed, so it may be handed over again.
  const auto& installed = context.installed.version;
  // Example: installed "0.9.12" with floor 0.9.13 gives order below zero, so the floor is missing;
  // an installed 0.9.13 that is not complete counts the same way.
  const bool floor_missing =
      context.floor && [&] {
        const auto order = context.order(installed, context.floor->text());
        return order < 0 || (order == 0 && !context.installed.complete);
      }();
  // Only the floor's own version can be a retry; offering 0.9.13 over installed 0.9.12 with floor
  // 0.9.13 fails `newer`, since it is not above the floor, and passes only through this.
  const bool retry = floor_missing && *version == *context.floor;
  // Newer must beat the installed version in the package manager's order and also the floor when
  // there is one; 0.9.14 over 0.9.12 with floor 0.9.13 passes.
  const bool newer = context.order(version->text(), installed) > 0 && (!context.floor || *version > *context.floor);
  if (!retry && !newer) return fail("rollback or replay: version not newer than installed/last accepted");
  // The installed agent must be at least minimum_from_version: installed 0.5.3 against a minimum
  // of 0.6.0 is refused.
  if (context.order(installed, minimum->text()) < 0) return fail("installed version too old to upgrade directly");

  return AcceptedRelease{.file_name = file_name,
                         .release_channel = channel,
                         .size = *size,
                         .sha256 = *digest,
                         .expires_at = *expires,
                         .version = *version,
                         .retry = retry};
}

Result<ReleaseEnvelope> parse_release_envelope(std::string_view text) {
  const auto value = json::parse_untrusted_text(text);
  // Exactly two members: an object "release" and, checked next, a string "signature".
  if (!value.is_object() || value.size() != 2 || !is_object_member(value, "release")) {
    return fail(std::string(kMalformedEnvelope));
  }
  const auto signature_member = value.find("signature");
  if (signature_member == value.end() || !signature_member->is_string()) return fail(std::string(kMalformedEnvelope));
  // The signature must decode as strict Base64 and then convert to a signature; each failure gives
  // the same malformed text.
  const auto bytes = envelope::decode_base64_strict(signature_member->get_ref<const std::string&>());
  if (!bytes) return fail(std::string(kMalformedEnvelope));
  const auto signature = envelope::signature_from_bytes(*bytes);
  if (!signature) return fail(std::string(kMalformedEnvelope));
  return ReleaseEnvelope{.record = value.at("release"), .signature = *signature};
}

std::optional<Result<AcceptedRelease>> verify_release_answer(const nlohmann::json& answer,
                                                             const crypto::Ed25519PublicKey& root_key,
                                                             const ReleaseContext& context) {
  // Without both objects the answer offers no release, which the caller treats as nothing to do
  // rather than a refusal.
  if (!answer.is_object() || !is_object_member(answer, "certificate") || !is_object_member(answer, "release")) {
    return std::nullopt;
  }
  // Both parts are re-serialized canonically, so the server's spacing and member order do not
  // reach verification or the size check.
  const auto certificate_text = envelope::canonical_json_bytes(answer.at("certificate"));
  const auto release_text = envelope::canonical_json_bytes(answer.at("release"));

  // The revoked set passed to the certificate check is empty.
  const std::set<std::string, std::less<>> revoked;
  auto working_key = envelope::verify_working_key_certificate(certificate_text, root_key, revoked, context.now,
                                                              envelope::kReleaseSigning);
  if (!working_key) return fail("certificate", working_key.error());
  // The bound applies to the canonical text, checked after the certificate and before the envelope
  // is parsed.
  if (release_text.size() > kMaxReleaseText) return fail("release metadata too large");
  auto parsed = parse_release_envelope(release_text);
  if (!parsed) return fail(parsed.error());
  const std::array keys{*working_key};
  // The signature is checked over the record's canonical bytes, with the certified working key as
  // the only key.
  if (!envelope::verify_with_any_key(keys, envelope::canonical_json_bytes(parsed->record), parsed->signature)) {
    return fail("signature not valid for any trusted key");
  }
  // Only a record whose signature verified reaches the schema and version rules.
  return check_release_record(parsed->record, context);
}

}  // namespace kvx::release_check
