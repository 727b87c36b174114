/*
 * Tests milliseconds_setting, which turns a decimal count of milliseconds with an optional leading
 * plus into seconds and nanoseconds, and falls back to the default for anything else. Also tests
 * read_service_settings, which reads each setting from an environment lookup and falls back to a
 * default for each one.
 */
#include "main/service_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "build_settings/build_settings.h"

namespace kvx::main_cmd {
namespace {

// 1500 ms gives 1 s and 500,000,000 ns. The largest 64-bit value still parses, to
// 18446744073709551 s and 615 ms, and one more overflows to the 30 s default. A sign, a suffix, a
// space or an empty value also gives the default.
TEST(MillisecondSetting, DigitsWithAnOptionalPlusElseTheDefault) {
  struct Case {
    std::optional<std::string> value;
    Duration want;
  } cases[] = {
      {"+45000", {45, 0}},
      {"0", {0, 0}},
      {"1500", {1, 500'000'000}},
      {"18446744073709551615", {18446744073709551, 615'000'000}},
      {std::nullopt, {30, 0}},
      {"-5", {30, 0}},
      {"", {30, 0}},
      {"+", {30, 0}},
      {"30s", {30, 0}},
      {" 100", {30, 0}},
      {"18446744073709551616", {30, 0}},
      {"1234567890123456789012345", {30, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(milliseconds_setting(c.value, kDefaultSampleMs), c.want) << c.value.value_or("(unset)");
  }
}

TEST(ServiceSettings, EnvironmentGivesEachSettingOrItsDefault) {
  std::map<std::string, std::string> env;
  const Environment lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto settings = read_service_settings(lookup);
  EXPECT_EQ(settings.sample_interval, (Duration{30, 0}));
  EXPECT_EQ(settings.upload_interval, (Duration{300, 0}));
  EXPECT_EQ(settings.server_url, build_settings::default_server_url());
  EXPECT_EQ(settings.program_data, "/var/lib");
  EXPECT_EQ(settings.system_drive, "C:");

  // "+0" gives a zero upload interval, so the plus sign is accepted here too.
  env = {{"KVX_SAMPLE_MS", "100"}, {"KVX_UPLOAD_MS", "+0"}, {"KVX_CORVEL_URL", "https://h:1"},
         {"ProgramData", "/srv/state"}, {"SystemDrive", "D:"}};
  settings = read_service_settings(lookup);
  EXPECT_EQ(settings.sample_interval, (Duration{0, 100'000'000}));
  EXPECT_EQ(settings.upload_interval, (Duration{0, 0}));
  EXPECT_EQ(settings.server_url, "https://h:1");
  EXPECT_EQ(settings.program_data, "/srv/state");
  EXPECT_EQ(settings.system_drive, "D:");

  // A URL that is not valid UTF-8 falls back to the default, while text that isn't a URL is kept
  // as it is.
  env["KVX_CORVEL_URL"] = "https://h\xff";
  EXPECT_EQ(read_service_settings(lookup).server_url, build_settings::default_server_url()) << "not valid UTF-8";
  env["KVX_CORVEL_URL"] = "not a url";
  EXPECT_EQ(read_service_settings(lookup).server_url, "not a url") << "kept as the signed requests' base";
}

}  // namespace
}  // namespace kvx::main_cmd
