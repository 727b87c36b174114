#pragma once
// The commands that create or remove the device identity: enroll (code on standard input),
// activate (code from a file, with an activation log, exit codes 20-28 and a service restart)
// and forget-device.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "device_key/device_key.h"
#include "main/service_settings.h"
#include "platform/clock.h"
#include "platform/service_manager.h"

namespace kvx::main_cmd {

// The platform key that wraps the model key; forget-device removes it too.
inline constexpr std::string_view kModelWrapKeyName = "PON-imwiy-uabr-esd";
// An activation file holds at most this much; one byte more is read to notice a longer one.
inline constexpr std::size_t kMaxActivationFileBytes = 256;

// What the commands use of the system; production builds it from the real one.
struct IdentitySystem {
  Environment environment;
  device_key::KeyServices& keys;
  platform::ServiceManager& service_manager;
  const platform::Clock& clock;
  platform::Sleeper& sleeper;
  std::FILE* input;
  std::FILE* output;
  std::FILE* errors;
};

int run_enroll(IdentitySystem& system);
int run_activate(IdentitySystem& system, std::optional<std::string_view> code_file);
int run_forget_device(IdentitySystem& system);

// Builds the real system (the TPM, machine protection, systemd) and runs the command with it.
int run_identity_command(const std::function<int(IdentitySystem&)>& command);

}  // namespace kvx::main_cmd
