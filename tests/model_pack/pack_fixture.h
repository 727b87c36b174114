#pragma once
// A model store on disk, the scripted backend and a signed pack offer built field by field.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/p256.h"
#include "device_key/signer.h"
#include "model_store/model_keys.h"
#include "model_store/model_store.h"
#include "platform/fs.h"
#include "platform/linux/machine_protect/machine_protector.h"
#include "platform/linux/random.h"
#include "platform/linux/tpm/tpm_key_provider.h"
#include "server_link/signed_request.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_signing.h"
#include "swtpm_support/swtpm.h"

namespace kvx::model_pack::test {

namespace fs = std::filesystem;

inline std::string model_bytes(const std::string& name) {
  std::ifstream in(fs::path(KVX_TEST_MODEL_DIR) / (name + ".onnx"), std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A manifest that passes every rule at the fixture's now (2026-12-11T14:40:00Z) for the bytes.
nlohmann::json good_manifest(std::string_view bytes, std::string_view version = "1.2.0");

// What the grant request answers, signed by the test keys unless a test spoils a part.
struct Offer {
  nlohmann::json manifest;
  std::string purpose = "model-signing";
  bool signed_by_working_key = true;
  std::string grant = "grant-1";
};

device_key::DeviceKey software_device_key();

class PackFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::create_directories(model_store::models_folder(root()))); }

  fs::path data_root() const { return dir_ / "data"; }
  fs::path root() const { return data_root() / "model"; }
  // The grant answer for the offer, and the pack request answering with these bytes.
  void script(const Offer& offer, std::string_view download);
  // Paths of the requests the backend received since the last mark, in order.
  void mark_requests() { marked_ = backend_.requests().size(); }
  std::vector<std::string> request_paths() const;
  // The names in the models folder, sorted.
  std::vector<std::string> model_files() const;

  kvx::test::TempDir dir_;
  kvx::test::FakeClock clock_;
  kvx::test::FakeBackend backend_;
  device_key::DeviceKeySigner signer_{software_device_key()};
  server_link::ServerLink link_{backend_.base_url(), signer_, "device certificate", clock_};
  std::unique_ptr<platform::MachineProtector> protector_ =
      platform::os::make_machine_protector(dir_ / "platform", platform::os::system_random());
  std::unique_ptr<platform::KeyProvider> provider_ =
      platform::os::make_tpm_key_provider(kvx::test::unreachable_tpm_connection(), dir_ / "platform");
  model_store::ModelStore store_ = model_store::new_model_store(root(), *provider_, *protector_);

 private:
  std::size_t marked_ = 0;
};

}  // namespace kvx::model_pack::test
