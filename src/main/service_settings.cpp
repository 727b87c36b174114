/*
 * Reads the service's settings through an Environment lookup, so a caller can pass
 * process_environment or any other name-to-value function. Each setting falls back to a built-in
 * value when its variable is unset or does not parse.
 */
#include "main/service_settings.h"

#include <cstdlib>

#include "build_settings/build_settings.h"
#include "common/text.h"

namespace kvx::main_cmd {

Environment process_environment() {
  // The value is copied into a std::string right away, so the result does not depend on the
  // pointer std::getenv returned.
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Duration milliseconds_setting(const std::optional<std::string>& value, std::uint64_t default_ms) {
  std::uint64_t ms = default_ms;
  if (value) {
    // A value that fails to parse, such as "30s" or "-5", keeps the default instead of failing;
    // "+1500" gives 1500 ms.
    if (auto parsed = parse_unsigned(*value)) ms = *parsed;
  }
  return Duration::from_milliseconds(ms);
}

std::string server_base_url(const Environment& environment) {
  auto url = environment("KVX_CORVEL_URL");
  if (!url || !is_valid_utf8(*url)) return std::string(build_settings::default_server_url());
  return *url;
}

std::string program_data_folder(const Environment& environment) {
  return environment("ProgramData").value_or(kDefaultProgramData);
}

ServiceSettings read_service_settings(const Environment& environment) {
  ServiceSettings settings;
  // Without the variables, sampling runs every 30 seconds and uploading every 300 seconds.
  settings.sample_interval = milliseconds_setting(environment("KVX_SAMPLE_MS"), kDefaultSampleMs);
  settings.upload_interval = milliseconds_setting(environment("KVX_UPLOAD_MS"), kDefaultUploadMs);
  settings.server_url = server_base_url(environment);
  settings.program_data = program_data_folder(environment);
  settings.system_drive = environment("SystemDrive").value_or("C:");
  return settings;
}

}  // namespace kvx::main_cmd
