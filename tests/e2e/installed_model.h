#pragma once
// A generated model installed the way the pack sync does: through the store, its data key
// machine-protected under the platform folder that the service also uses (a tmpfs in the tests).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "model_store/model_keys.h"
#include "platform/linux/machine_protect/machine_protector.h"
#include "platform/linux/random.h"
#include "platform/linux/tpm/tpm_key_provider.h"
#include "swtpm_support/swtpm.h"

namespace kvx::test {

inline void install_test_model(const std::filesystem::path& data_root, const char* model,
                               const versions::Version& version) {
  std::ifstream in(std::filesystem::path(KVX_TEST_MODEL_DIR) / (std::string(model) + ".onnx"), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(bytes.empty()) << model;
  auto protector = platform::os::make_machine_protector(platform::os::kPlatformStateRoot, platform::os::system_random());
  auto provider = platform::os::make_tpm_key_provider(unreachable_tpm_connection(), platform::os::kPlatformStateRoot);
  auto store = model_store::open_model_store(data_root / "model", *provider, *protector);
  ASSERT_TRUE(store) << store.error();
  auto installed = model_store::install_model(*store, model_store::load_model_state(store->root), "m", version, bytes,
                                              platform::os::system_random());
  ASSERT_TRUE(installed) << installed.error().text;
}

}  // namespace kvx::test
