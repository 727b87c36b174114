/*
 * Checks the command line, builds one or two consent-grant JSON request lines and sends each, in
 * order, through the caller's Exchange. The first reply that is not {"ok":true} ends the run: exit
 * 3 for "forbidden", and 4 for any other error text or for a reply that is missing or unparsable.
 * Bad arguments print the usage text and exit 2. Trailing Unicode white space is trimmed from each
 * reply before parsing. "granted" is printed only after every request succeeded, and the exit is 1
 * if that write fails.
 */
#include "consent_helper.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

namespace consent_helper {
namespace {

constexpr const char* kUsage =
    "usage: kvx-consent-helper allow <policy_version> [telemetry|collective_learning|network_probe|sharing]\n";

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The agent's own rule, so nothing in the request needs escaping.
bool valid_policy_version(const std::string& text) {
  // For example "1.0" and "2-beta+x" pass, while "-1", "" and any text of 33 characters fail
  // because of the first-character and length rules.
  if (text.empty() || text.size() > 32 || !ascii_alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '+'; });
}

std::string grant_request(const std::string& policy_version, const std::string& scope) {
  // The version is pasted in unescaped, so it must have passed valid_policy_version, and scope
  // must be one of the fixed words.
  std::string line = "{\"granted\":true,\"op\":\"consent\",\"policy_version\":\"" + policy_version + "\"";
  // An empty scope drops the member: "allow 1.0" gives
  // {"granted":true,"op":"consent","policy_version":"1.0"} and a newline.
  if (!scope.empty()) line += ",\"scope\":\"" + scope + "\"";
  return line + "}\n";
}

// Unicode's White_Space property, every code point of it.
constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// The code point of exactly one well-formed UTF-8 sequence of up to three bytes, the longest a
// white-space character takes.
std::optional<char32_t> decode_one(std::string_view bytes) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const auto continuation = [&](std::size_t at) { return (byte(at) & 0xC0) == 0x80; };
  // The length must match exactly, so a view holding extra bytes gives nullopt;
  // trailing_white_space relies on this when it tries each suffix length.
  if (bytes.size() == 1 && byte(0) < 0x80) return byte(0);
  if (bytes.size() == 2 && (byte(0) & 0xE0) == 0xC0 && continuation(1)) {
    const char32_t c = (char32_t{byte(0) & 0x1Fu} << 6) | (byte(1) & 0x3Fu);
    // Rejects overlong forms: C1 85 decodes to 0x45, below 0x80, so it is refused.
    if (c >= 0x80) return c;
  }
  if (bytes.size() == 3 && (byte(0) & 0xF0) == 0xE0 && continuation(1) && continuation(2)) {
    const char32_t c = (char32_t{byte(0) & 0x0Fu} << 12) | (char32_t{byte(1) & 0x3Fu} << 6) | (byte(2) & 0x3Fu);
    // E2 80 A8 gives (2<<12)|(0<<6)|0x28 = 0x2028, which is accepted; surrogate code points are
    // refused.
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return c;
  }
  return std::nullopt;
}

// The byte length of a white-space character that ends the text, or 0.
std::size_t trailing_white_space(std::string_view text) {
  // For text ending in C2 A0, the one-byte suffix A0 fails to decode and the two-byte suffix gives
  // 0xA0, so the result is 2.
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const auto c = decode_one(text.substr(text.size() - length));
    if (c && std::find(std::begin(kWhiteSpace), std::end(kWhiteSpace), *c) != std::end(kWhiteSpace)) return length;
  }
  return 0;
}

// nlohmann skips a leading byte-order mark and stops at a NUL as if the text ended there; neither
// belongs in a JSON text, so such a reply is no reply.
nlohmann::json parse_reply(const std::string& text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string::npos) return nlohmann::json();
  // With exceptions off, malformed text yields a discarded value, which fails the is_object test
  // below just as the null from the line above does.
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace

int run_consent_helper(const std::vector<std::string>& args, const Exchange& exchange, std::ostream& out,
                       std::ostream& err) {
  // Two or three arguments only; the version is checked here, before it reaches grant_request.
  const bool shape = (args.size() == 2 || args.size() == 3) && args[0] == "allow" && valid_policy_version(args[1]);
  const std::string word = args.size() == 3 ? args[2] : "";
  // With no third argument the scope is empty and counts as known.
  const bool known_word = args.size() != 3 || word == "telemetry" || word == "collective_learning" ||
                          word == "network_probe" || word == "sharing";
  if (!shape || !known_word) {
    err << kUsage;
    return 2;
  }
  std::vector<std::string> requests;
  // "sharing" sends two grants, one without a scope and then one for collective_learning, and both
  // must succeed.
  if (word == "sharing") {
    requests = {grant_request(args[1], ""), grant_request(args[1], "collective_learning")};
  } else {
    requests = {grant_request(args[1], word)};
  }

  for (const auto& request : requests) {
    const auto reply_line = exchange(request);
    nlohmann::json reply;
    if (reply_line) {
      // The loop below removes the reply's ending newline along with any other trailing white
      // space.
      std::string_view text = *reply_line;
      while (const auto length = trailing_white_space(text)) text.remove_suffix(length);
      reply = parse_reply(std::string(text));
    }
    if (reply.is_object()) {
      // Only the boolean true counts: "ok":1 or "ok":"true" falls through.
      if (const auto ok = reply.find("ok"); ok != reply.end() && ok->is_boolean() && ok->get<bool>()) continue;
      // A non-string error is treated like no reply.
      if (const auto error = reply.find("error"); error != reply.end() && error->is_string()) {
        if (error->get_ref<const std::string&>() == "forbidden") {
          err << "forbidden: run elevated\n";
          return 3;
        }
        err << "service unavailable: " << error->get_ref<const std::string&>() << "\n";
        return 4;
      }
    }
    // Reached for a missing reply, a non-object, or an object such as {"ok":false} with no string
    // error.
    err << "service unavailable: no answer\n";
    return 4;
  }
  // Flushing first makes a failed write show in the stream state, giving exit 1.
  out << "granted\n" << std::flush;
  return out ? 0 : 1;
}

}  // namespace consent_helper
