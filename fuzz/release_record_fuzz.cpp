// Any release text is refused with a text or accepted as a release that keeps the record's rules,
// and its canonical form is judged the same way (what the signature covers is what is checked).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"
#include "platform/linux/package_version.h"
#include "release_check/release_record.h"
#include "signed_envelope/signed_envelope.h"

namespace {

using namespace kvx;

constexpr versions::Version kFloor{0, 5, 9};
const release_check::ReleaseContext kContext{.now = 1'797'000'000LL * 1'000'000'000,
                                            .installed = {.version = "0.5.3", .complete = true},
                                            .floor = kFloor,
                                            .order = platform::os::compare_debian_versions};

void check_record(const nlohmann::json& record) {
  const auto checked = release_check::check_release_record(record, kContext);
  if (checked) {
    if (checked->size < 1 || checked->size > update_staging::kMaxPackageSize) std::abort();
    // Newer than the floor, or the floor itself as a retry (the installed 0.5.3 is below it).
    if (checked->retry ? checked->version != kFloor : !(checked->version > kFloor)) std::abort();
    if (!checked->file_name.ends_with(".msi")) std::abort();
    if (checked->expires_at <= kContext.now) std::abort();
  } else if (checked.error().empty()) {
    std::abort();
  }
  const auto again = release_check::check_release_record(
      json::parse_untrusted_text(signed_envelope::canonical_json_bytes(record)), kContext);
  if (again.has_value() != checked.has_value() || (!again && again.error() != checked.error())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse_untrusted_text(text);
  if (!value.is_discarded()) check_record(value);
  if (auto envelope = release_check::parse_release_envelope(text)) check_record(envelope->record);
  return 0;
}
