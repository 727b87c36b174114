// Any kernel-log record reads as nothing or as a crash or hang of a named process, its name valid
// UTF-8 of at most 255 bytes, never a kernel thread's hang.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "platform/linux/event_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvx::platform::os;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto record = parse_kmsg_record(line);
  if (!record) return 0;
  if (!line.ends_with(record->text)) std::abort();
  const std::string text = decode_kernel_escapes(record->text);
  if (text.size() > record->text.size()) std::abort();
  const auto report = read_kernel_report(text);
  if (!report) return 0;
  if (report->program.empty() || text.find(report->program) == std::string::npos) std::abort();
  if (report->hang && is_kernel_thread_name(report->program)) std::abort();
  const std::string name = application_name(report->program);
  if (name.empty() || name.size() > kMostApplicationBytes || !kvx::is_valid_utf8(name)) std::abort();
  return 0;
}
