#include "consent_helper.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace consent_helper {
namespace {

constexpr const char* kUsage =
    "usage: kvx-consent-helper allow <policy_version> [telemetry|collective_learning|network_probe|sharing]\n";

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The agent's own rule, so nothing in the request needs escaping.
bool valid_policy_version(const std::string& text) {
  if (text.empty() || text.size() > 32 || !ascii_alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '+'; });
}

std::string grant_request(const std::string& policy_version, const std::string& scope) {
  std::string line = "{\"granted\":true,\"op\":\"consent\",\"policy_version\":\"" + policy_version + "\"";
  if (!scope.empty()) line += ",\"scope\":\"" + scope + "\"";
  return line + "}\n";
}

// nlohmann skips a leading byte-order mark and stops at a NUL as if the text ended there; neither
// belongs in a JSON text, so such a reply is no reply.
nlohmann::json parse_reply(const std::string& text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string::npos) return nlohmann::json();
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace

int run_consent_helper(const std::vector<std::string>& args, const Exchange& exchange, std::ostream& out,
                       std::ostream& err) {
  const bool shape = (args.size() == 2 || args.size() == 3) && args[0] == "allow" && valid_policy_version(args[1]);
  const std::string word = args.size() == 3 ? args[2] : "";
  const bool known_word = args.size() != 3 || word == "telemetry" || word == "collective_learning" ||
                          word == "network_probe" || word == "sharing";
  if (!shape || !known_word) {
    err << kUsage;
    return 2;
  }
  std::vector<std::string> requests;
  if (word == "sharing") {
    requests = {grant_request(args[1], ""), grant_request(args[1], "collective_learning")};
  } else {
    requests = {grant_request(args[1], word)};
  }

  for (const auto& request : requests) {
    const auto reply_line = exchange(request);
    nlohmann::json reply;
    if (reply_line) {
      auto text = *reply_line;
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                               text.back() == '\r' || text.back() == '\f' || text.back() == '\v')) {
        text.pop_back();
      }
      reply = parse_reply(text);
    }
    if (reply.is_object()) {
      if (const auto ok = reply.find("ok"); ok != reply.end() && ok->is_boolean() && ok->get<bool>()) continue;
      if (const auto error = reply.find("error"); error != reply.end() && error->is_string()) {
        if (error->get_ref<const std::string&>() == "forbidden") {
          err << "forbidden: run elevated\n";
          return 3;
        }
        err << "service unavailable: " << error->get_ref<const std::string&>() << "\n";
        return 4;
      }
    }
    err << "service unavailable: no answer\n";
    return 4;
  }
  out << "granted\n" << std::flush;
  return out ? 0 : 1;
}

}  // namespace consent_helper
