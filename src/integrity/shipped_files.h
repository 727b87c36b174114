#pragma once
// The check of the agent's own program files at every service start. When it fails the service
// runs in safe mode: no local model for the whole run.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "platform/clock.h"

namespace kvx::integrity {

// The programs that must be signed by the expected organization, checked first and in this order.
inline constexpr const char* kShippedPrograms[] = {"kvx-agent", "kvx-consent-helper"};
// The program folder's sub-folder that holds the inference engine's libraries.
inline constexpr std::string_view kEngineFolder = "onnxruntime";

// Verifies the folder of the running program: the shipped programs, signed by the expected
// organization (an empty one matches no signer); then every other regular file of the folder and
// of its engine folder whose name ends in ".so" or contains ".so.", or that has an execute bit,
// which needs a valid signature of any organization. Returns how many files were verified, or the
// first failure.
Result<std::size_t> check_shipped_binaries(const Result<std::filesystem::path>& running_program,
                                           std::string_view expected_organization);

// The start-up step: the check, then "integrity ok ({n} binaries)" in uplink.log or the failure in
// errors.log. Returns the failure's cause, which puts the run in safe mode.
Status shipped_files_step(const Result<std::filesystem::path>& running_program, const std::filesystem::path& logs,
                          const platform::Clock& clock);

}  // namespace kvx::integrity
