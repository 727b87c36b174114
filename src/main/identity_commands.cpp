/*
 * Carries out enroll, activate and forget-device against an IdentitySystem, which
 * run_identity_command builds from the TPM provider, the machine protector, the systemd manager,
 * the real clock and the standard streams. enroll reads its code from a line of standard input.
 * activate reads its code from a file that is read once and deleted. Both pass the code to the
 * shared enroll helper, which enrolls into the data root's device folder and prints the device id.
 * activate then restarts the service; on failure it writes a redacted activation log and maps the
 * error to an exit code. forget-device deletes the TPM device key and the model wrap key, then the
 * whole data root, and reports every failure together.
 */
#include "main/identity_commands.h"

#include <cerrno>
#include <string>

#include "activation_log/activation_log.h"
#include "common/os_error.h"
#include "common/text.h"
#include "data_folder/data_root.h"
#include "enrollment/enrollment.h"
#include "main/service_restart.h"
#include "platform/fs.h"
#include "platform/linux/machine_protect/machine_protector.h"
#include "platform/linux/random.h"
#include "platform/linux/system.h"
#include "platform/linux/systemd/systemd_service_manager.h"
#include "platform/linux/tpm/tpm_key_provider.h"
#include "platform_key/platform_key.h"

namespace kvx::main_cmd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// A line longer than this is malformed whatever follows: reading stops one byte past it.
constexpr std::size_t kMaxCodeLine = 64 * 1024;

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

fs::path data_root(const IdentitySystem& system) {
  return data_folder::service_data_root(program_data_folder(system.environment));
}

Result<std::string> enroll(IdentitySystem& system, std::string_view code) {
  // Whether a TPM is required comes from the environment variable.
  enrollment::EnrollmentServices services{system.keys, system.environment(device_key::kTpmRequiredVariable)};
  const std::string base_url = server_base_url(system.environment);
  auto device_id = enrollment::enroll_device(code, data_root(system) / "device", base_url, services);
  if (!device_id) return device_id;
  print(system.output, "enrolled: device " + *device_id + "\n");
  return device_id;
}

// One line of standard input, its line feed included. A line over kMaxCodeLine is refused as a
// malformed code without its UTF-8 being judged: the cut may split a character.
Result<std::string> read_code_line(std::FILE* input) {
  std::string line;
  errno = 0;
  // The size is tested before each read, so at most kMaxCodeLine + 1 bytes are taken; errno is
  // cleared beforehand so an error reports this read's cause.
  for (int c; line.size() <= kMaxCodeLine && (c = std::fgetc(input)) != EOF;) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // End of file without a line feed is not an error: the partial line is returned, and empty input
  // gives an empty string.
  if (std::ferror(input)) return fail("read code", os_error_text(errno));
  if (line.size() > kMaxCodeLine) return fail(std::string(enrollment::kCodeMalformed));
  if (!is_valid_utf8(line)) return fail("read code", kNotUtf8);
  return line;
}

// The code file is read once and deleted on every path.
Result<std::string> read_code_file(const fs::path& path, std::string& code) {
  // One byte past the limit is read to notice an oversized file. The file is removed before the
  // result is checked, so even a failed read deletes it; removal errors are ignored.
  auto content = platform::read_file_start(path, kMaxActivationFileBytes + 1);
  (void)platform::remove_file(path);
  if (!content) return fail("read activation code", content.error());
  if (!is_valid_utf8(*content)) return fail("read activation code", kNotUtf8);
  // code is filled in before the size check, so run_activate can redact it from the log and the
  // messages even when the file is too long.
  code = std::string(trim_white_space(*content));
  // For example, 257 bytes read means the file holds more than the 256 allowed, and the code is
  // refused as malformed.
  if (content->size() > kMaxActivationFileBytes) return fail(std::string(enrollment::kCodeMalformed));
  return code;
}

Status activate(IdentitySystem& system, std::optional<std::string_view> code_file, std::string& code) {
  if (!code_file) return fail("read activation code: file path missing");
  if (auto read = read_code_file(fs::path(*code_file), code); !read) return fail(read.error());
  if (auto enrolled = enroll(system, code); !enrolled) return fail(enrolled.error());
  // The service is restarted only after enrollment succeeds.
  return restart_service(system.service_manager, system.clock, system.sleeper);
}

}  // namespace

int run_enroll(IdentitySystem& system) {
  auto line = read_code_line(system.input);
  // A read failure and an enrollment failure take the same path to the "enrollment failed"
  // message.
  Result<std::string> enrolled = line ? enroll(system, trim_white_space(*line)) : fail(line.error());
  if (!enrolled) {
    print(system.errors, "enrollment failed: " + enrolled.error() + "\n");
    return 1;
  }
  return 0;
}

int run_activate(IdentitySystem& system, std::optional<std::string_view> code_file) {
  std::string code;
  auto activated = activate(system, code_file, code);
  if (activated) return 0;
  // The code is removed from the error text before it reaches the log or standard error; the exit
  // code comes from the unredacted error.
  const std::string redacted = activation_log::redact_for_log(activated.error(), code);
  const auto logs = data_folder::logs_folder(data_root(system));
  // A failure to write the log is only reported and does not change the exit code.
  if (auto logged = activation_log::write_activation_log(logs, system.clock, redacted, code); !logged) {
    print(system.errors, "activation diagnostic unavailable: " + logged.error() + "\n");
  }
  print(system.errors, "activation failed: " + redacted + "\n");
  return activation_log::exit_code_for_error(activated.error());
}

int run_forget_device(IdentitySystem& system) {
  const auto root = data_root(system);
  const auto key_file = root / "device" / "device.key";
  std::string key_text = "no TPM device key";
  std::vector<std::string> failures;
  // The key is dealt with only when its file exists. A TPM-backed key is deleted from the
  // provider, and any other key is discarded.
  if (platform::node_kind(key_file)) {
    auto key = device_key::load_device_key(system.keys, key_file);
    if (!key) {
      failures.push_back(key.error());
    } else if (auto* platform_key = key->platform()) {
      if (auto deleted = platform_key->key.provider_key().delete_key(); !deleted) {
        failures.push_back(platform_key::status_text("delete platform key", deleted.error()));
      } else {
        key_text = "device key removed from the TPM";
      }
    } else {
      device_key::discard_device_key(std::move(*key));
    }
  }
  // Deleting the wrap key is best effort: a missing key is skipped and a failed delete is ignored.
  if (auto wrap_key = platform_key::open_platform_key(system.keys.provider, kModelWrapKeyName)) {
    (void)wrap_key->provider_key().delete_key();
  }
  // The data root is removed even after earlier failures, so a partial forget still clears the
  // files.
  if (auto removed = data_folder::remove_tree(root); !removed) {
    failures.push_back("remove " + root.string() + ": " + removed.error());
  }
  if (!failures.empty()) {
    std::string joined;
    // Failures are joined with "; ", with no separator before the first one.
    for (const auto& failure : failures) joined.append(joined.empty() ? "" : "; ").append(failure);
    print(system.errors, "forget-device failed: " + joined + "\n");
    return 1;
  }
  print(system.output, key_text + "; data folder removed\n");
  return 0;
}

int run_identity_command(const std::function<int(IdentitySystem&)>& command) {
  // The provider, protector and manager are owned by this frame; the IdentitySystem holds only
  // references to them, which stay valid until command returns.
  auto& random = platform::os::system_random();
  auto provider = platform::os::make_tpm_key_provider(platform::os::kTpmConnection, platform::os::kPlatformStateRoot);
  auto protector = platform::os::make_machine_protector(platform::os::kPlatformStateRoot, random);
  auto manager = platform::os::make_systemd_service_manager();
  device_key::KeyServices keys{*provider, *protector, random};
  IdentitySystem system{process_environment(),       keys,  *manager, platform::os::real_clock(),
                        platform::os::real_sleeper(), stdin, stdout,   stderr};
  return command(system);
}

}  // namespace kvx::main_cmd
