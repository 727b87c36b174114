/*
 * Sums what the vault's saved versions take on disk from its index text and phrases the sum.
 * vault_used_bytes reads the text line by line, skips any line that is not an object with unsigned
 * "seq" and "size", a string "path" and a 64-digit "sha256", and adds the size of each digest seen
 * for the first time.
 */
#include "ipc/vault_index.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "common/saturating.h"
#include "common/text.h"
#include "json/reader.h"

namespace kvx::ipc {
namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A "sha256" of exactly 64 hexadecimal digits, either case.
bool valid_sha256(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), hex_digit);
}

// Strict: an integer without fraction or exponent, never negative.
bool unsigned_integer(const nlohmann::json& line, const char* key) {
  const auto found = line.find(key);
  return found != line.end() && found->is_number_unsigned();
}

}  // namespace

std::uint64_t vault_used_bytes(std::string_view index_text) {
  if (!is_valid_utf8(index_text)) return 0;
  std::uint64_t used = 0;
  std::unordered_set<std::string> counted;
  while (!index_text.empty()) {
    const auto end = index_text.find('\n');
    auto line = index_text.substr(0, end);
    // Without a newline the rest is the last line; with one, the newline is dropped, so "a\nb"
    // gives the lines "a" and "b".
    index_text.remove_prefix(end == std::string_view::npos ? index_text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    const auto value = json::parse_text(line);
    if (!value.is_object() || !unsigned_integer(value, "seq") || !unsigned_integer(value, "size")) continue;
    const auto path = value.find("path");
    const auto sha256 = value.find("sha256");
    if (path == value.end() || !path->is_string() || sha256 == value.end() || !valid_sha256(*sha256)) continue;
    // Digests are compared as written, so the same digest in upper and in lower case is counted
    // twice.
    if (!counted.insert(sha256->get<std::string>()).second) continue;
    const auto size = value["size"].get<std::uint64_t>();
    // Stops at the largest uint64 value instead of wrapping around.
    used = add_saturating(used, size);
  }
  return used;
}

std::string vault_summary(std::uint64_t used_bytes) {
  // Example: 5242880 bytes divided by 1048576 gives "Saved versions use 5.0 MB on this PC."
  return "Saved versions use " + fixed_text(static_cast<double>(used_bytes) / 1048576.0, 1) + " MB on this PC.";
}

}  // namespace kvx::ipc
