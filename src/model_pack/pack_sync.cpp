/*
 * Runs one model-pack exchange with the backend: a signed grant request, a cheap check against the
 * last accepted version, certificate and manifest verification, a size-capped download, a hash
 * check and an install into the store. Request failures come back as the Result's error. A grant
 * of the wrong shape gives NoPack, and every verification or storage failure gives a Refused with
 * its text. The store state is read twice, before verification and after the download, so the
 * install is checked against the floor as it stands when the download ends.
 */
#include "model_pack/pack_sync.h"

#include <optional>
#include <vector>

#include "common/debug_text.h"
#include "crypto/hash.h"
#include "json/writer.h"
#include "model_pack/manifest.h"
#include "signed_envelope/signed_envelope.h"

namespace kvx::model_pack {
namespace {

// Failures after the download read as their debug renderings.
Refused rejected(std::string_view message) {
  // The message is quoted by debug_quoted and nested in the Rejected(ManifestError(...)) form.
  return {"Rejected(ManifestError(" + debug_quoted(message) + "))"};
}

Refused io_failure(const model_store::StoreFailure& failure) {
  // A store failure of kind os renders as Io(Os { ... }); every other kind renders as Other.
  const std::string_view kind = failure.kind == model_store::StoreFailure::Kind::os ? "Os" : "Other";
  return {"Io(" + std::string(kind) + " { message: " + debug_quoted(failure.text) + " })"};
}

}  // namespace

Result<PackSyncOutcome> sync_model_pack(server_link::ServerLink& link, const model_store::ModelStore& store,
                                        const crypto::Ed25519PublicKey& root_key,
                                        const std::set<std::string, std::less<>>& revoked_key_ids,
                                        const versions::Version& agent_version, std::int64_t now_unix_nanoseconds,
                                        platform::Random& random) {
  auto grant = server_link::post_signed_json(link, kGrantPath, "{}");
  if (!grant) return fail(std::move(grant.error()));
  // A reply that is not an object, or that lacks any of the three members with the right type,
  // means nothing is offered rather than an error.
  if (!grant->is_object()) return NoPack{};
  const auto grant_text = grant->find("grant");
  const auto certificate = grant->find("certificate");
  const auto envelope = grant->find("manifest");
  if (grant_text == grant->end() || !grant_text->is_string() || certificate == grant->end() ||
      !certificate->is_object() || envelope == grant->end() || !envelope->is_object()) {
    return NoPack{};
  }
  // Signature checks run over these canonical re-encodings, not over the reply as received.
  const auto certificate_text = signed_envelope::canonical_json_bytes(*certificate);
  const auto envelope_text = signed_envelope::canonical_json_bytes(*envelope);

  // The same pack offered again is recognised before anything costly is verified.
  const auto state = model_store::load_model_state(store.root);
  // Example: with 1.4.0 last accepted, an offer of 1.4.0 or 1.3.9 returns UpToDate; an offer whose
  // version does not parse goes on to full verification.
  if (const auto offered = offered_version(*envelope); offered && state.last_accepted && *offered <= *state.last_accepted) {
    return UpToDate{};
  }

  // A bad certificate is not reported as such: no key is trusted, so the signature fails.
  std::vector<signed_envelope::WorkingKey> trusted;
  if (auto key = signed_envelope::verify_working_key_certificate(certificate_text, root_key, revoked_key_ids,
                                                                 now_unix_nanoseconds, signed_envelope::kModelSigning)) {
    trusted.push_back(std::move(*key));
  }
  auto body = verified_manifest_body(envelope_text, trusted);
  if (!body) return Refused{std::move(body.error())};
  // The floor given to the manifest rules comes from the first read of the state.
  auto manifest = check_manifest_body(*body, agent_version, state.last_accepted, now_unix_nanoseconds);
  if (!manifest) return Refused{std::move(manifest.error())};

  auto request = json::Value::object();
  request.set("grant", grant_text->get<std::string>());
  // The grant string is sent back to fetch the model bytes; a reply larger than kMaxPackBytes (8
  // MiB) is a request error.
  auto model = server_link::post_signed_bytes(link, kPackPath, request.dump(), kMaxPackBytes);
  if (!model) return fail(std::move(model.error()));
  // The bytes must hash to the signed digest; on a mismatch nothing is written to the store.
  if (crypto::sha256_hex(*model) != manifest->sha256) return rejected("model file hash mismatch");

  // The floor again, read afresh after a download that may have taken minutes.
  const auto base = model_store::load_model_state(store.root);
  // A version equal to the fresh floor is refused too, with the same replay text as the manifest
  // rule.
  if (base.last_accepted && manifest->model_version <= *base.last_accepted) return rejected(kReplay);
  // The fresh state is the base, so its active model becomes the previous one.
  auto installed = model_store::install_model(store, base, manifest->model_id, manifest->model_version, *model, random);
  if (!installed) return io_failure(installed.error());
  return Installed{manifest->model_version};
}

}  // namespace kvx::model_pack
