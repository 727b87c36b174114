#pragma once
// The service's settings from the environment.
#include <functional>
#include <optional>
#include <string>

#include "common/duration.h"

namespace kvx::main_cmd {

// Reads one environment variable; nothing when it is not set.
using Environment = std::function<std::optional<std::string>(const char* name)>;

Environment process_environment();

inline constexpr std::uint64_t kDefaultSampleMs = 30'000;
inline constexpr std::uint64_t kDefaultUploadMs = 300'000;

// Decimal digits with an optional leading '+', fitting in 64 bits; anything else gives the default.
Duration milliseconds_setting(const std::optional<std::string>& value, std::uint64_t default_ms);

// KVX_CORVEL_URL, or the built-in base URL when it is missing or not valid UTF-8.
std::string server_base_url(const Environment& environment);

// Linux's place for machine state stands in for ProgramData when the variable is not set, so the
// service and the commands agree on the data folder.
inline constexpr const char* kDefaultProgramData = "/var/lib";
std::string program_data_folder(const Environment& environment);

struct ServiceSettings {
  Duration sample_interval;
  Duration upload_interval;
  std::string server_url;
  std::string program_data;
  std::string system_drive;
};

ServiceSettings read_service_settings(const Environment& environment);

}  // namespace kvx::main_cmd
