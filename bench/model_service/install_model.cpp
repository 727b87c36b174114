// install_model DATA_ROOT MODEL_FILE: installs the model as version 1.0.0 into DATA_ROOT/model,
// its data key protected by this machine's secret (run it where the service will find the same).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "model_store/model_keys.h"
#include "platform/linux/machine_protect/machine_protector.h"
#include "platform/linux/random.h"
#include "platform/linux/tpm/tpm_key_provider.h"

int main(int argc, char** argv) {
  using namespace kvx;
  if (argc != 3) {
    std::fprintf(stderr, "usage: install_model DATA_ROOT MODEL_FILE\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  auto protector = platform::os::make_machine_protector(platform::os::kPlatformStateRoot, platform::os::system_random());
  // No TPM: the key is machine-protected, which needs nothing but the platform folder.
  auto provider = platform::os::make_tpm_key_provider("device:/nonexistent/tpmrm0", platform::os::kPlatformStateRoot);
  auto store = model_store::open_model_store(std::string(argv[1]) + "/model", *provider, *protector);
  if (!store) {
    std::fprintf(stderr, "model store: %s\n", store.error().c_str());
    return 1;
  }
  if (auto installed = model_store::install_model(*store, model_store::load_model_state(store->root), "m", {1, 0, 0},
                                                  bytes, platform::os::system_random());
      !installed) {
    std::fprintf(stderr, "install: %s\n", installed.error().text.c_str());
    return 1;
  }
  return 0;
}
