/*
 * Helpers for the model pack tests. They build a device key from a fixed 32-byte scalar, so every
 * call gives the same key. They build a manifest whose hash matches the given bytes. They script
 * the fake backend's grant and download answers for an offer. The grant answer is built from a
 * certificate for the working key, with the offer's purpose and validity dates, plus a manifest
 * envelope signed by either that key or an uncertified one. The other helpers read back the
 * request targets received since the last mark and the sorted contents of the models folder.
 */
#include "pack_fixture.h"

#include <algorithm>

#include "crypto/hash.h"
#include "crypto/secret_bytes.h"

namespace kvx::model_pack::test {

device_key::DeviceKey software_device_key() {
  const std::string scalar(32, '\x11');
  // The same scalar serves both as the secret copy and as the signing key.
  return device_key::DeviceKey(
      device_key::SoftwareDeviceKey{crypto::secret_of(scalar), *crypto::p256::SigningKey::from_scalar(scalar)});
}

nlohmann::json good_manifest(std::string_view bytes, std::string_view version) {
  return {
      {"model_id", "m"},
      {"model_version", version},
      {"minimum_agent_version", "0.5.0"},
      {"sha256", crypto::sha256_hex(bytes)},
      {"created_at", "2026-12-01T00:00:00Z"},
      {"expires_at", "2027-01-01T00:00:00Z"},
      {"evaluation_id", "eval-7"},
      {"release_channel", "stable"},
      {"schema_version", 7},
  };
}

void PackFixture::script(const Offer& offer, std::string_view download) {
  const auto working_key = kvx::test::TestSigningKey::from_label("model working key");
  const auto stranger = kvx::test::TestSigningKey::from_label("a key nobody certified");
  const auto certificate = kvx::test::signed_certificate_text(
      kvx::test::working_key_cert(working_key, offer.purpose, "2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z"));
  // Signing with stranger leaves the envelope valid in form but signed by a key the certificate
  // doesn't cover.
  const auto envelope =
      kvx::test::signed_envelope_text("manifest", offer.manifest, offer.signed_by_working_key ? working_key : stranger);
  const nlohmann::json answer = {{"certificate", nlohmann::json::parse(certificate)},
                                 {"manifest", nlohmann::json::parse(envelope)},
                                 {"grant", offer.grant}};
  backend_.script_json("/v1/devices/pack-grant", answer.dump());
  // The download is served as given and doesn't have to match the manifest's hash.
  backend_.script("/v1/devices/pack", {.headers = {}, .body = std::string(download)});
}

std::vector<std::string> PackFixture::request_paths() const {
  std::vector<std::string> paths;
  const auto requests = backend_.requests();
  // Starts at marked_, which is 0 until mark_requests is called, so by default every request is
  // returned.
  for (std::size_t i = marked_; i < requests.size(); ++i) paths.push_back(requests[i].target);
  return paths;
}

std::vector<std::string> PackFixture::model_files() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(model_store::models_folder(root()))) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted so the comparisons don't depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kvx::model_pack::test
