/*
 * Answers the fake backend's requests the way the device backend would. The constructor installs
 * answer() as the responder, and the destructor clears it. answer() sends enrollment requests to
 * enrollment(), which checks the body and the activation code and has the test CA issue a
 * certificate. Every other request must pass the CA's signature check, and uploads to the batches
 * path must also pass the header order and batch_v1_form. Stored batches and refusal reasons sit
 * under one mutex, because answers are made on the backend's responder thread while tests read
 * them through batches() and refusals().
 */
#include "device_backend.h"

#include <chrono>
#include <cmath>
#include <regex>

#include "common/text.h"
#include "server_link/signed_request.h"

namespace kvx::test {
namespace {

using nlohmann::json;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every answer is JSON with its Content-Type set, and the body is nlohmann's compact dump.
ScriptedAnswer json_answer(int status, const json& body) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

bool is_version_text(const json& value) {
  // The text must start with a letter or digit, followed by up to 31 more characters, so at most
  // 32 in all. regex_match needs the whole text to match: "0.6.0" passes and "-1" fails.
  static const std::regex form("[A-Za-z0-9][A-Za-z0-9+.-]{0,31}");
  return value.is_string() && std::regex_match(value.get<std::string>(), form);
}

bool is_time_text(const json& value) {
  // Only whole seconds in UTC with a trailing Z are accepted. The fixed width makes plain string
  // comparison chronological, which the period check relies on.
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  return value.is_string() && std::regex_match(value.get<std::string>(), form);
}

// Null, or a number written with a fraction, within the range, kept to one decimal.
bool is_figure(const json& value, double most) {
  if (value.is_null()) return true;
  // is_number_float rejects integers, so 5 fails while 5.0 passes; the sender must write a
  // fraction.
  if (!value.is_number_float()) return false;
  const double x = value.get<double>();
  // x*10 must lie within 1e-6 of a whole number. 12.3 gives about 123.0 and passes; 12.34 gives
  // 123.4 and fails.
  return x >= 0 && x <= most && std::abs(x * 10 - std::round(x * 10)) < 1e-6;
}

bool is_count(const json& value, std::uint64_t least, std::uint64_t most) {
  // nlohmann stores negative numbers as number_integer, not unsigned, so they fail here rather
  // than wrapping.
  return value.is_number_unsigned() && value.get<std::uint64_t>() >= least && value.get<std::uint64_t>() <= most;
}

// The members of an object, in order.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  // items() walks nlohmann's sorted map, so the keys come out alphabetical; this is why the
  // expected member lists are written sorted.
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The names of the headers that matter to the upload, in the order sent.
std::vector<std::string> upload_header_order(const RecordedRequest& request) {
  static const std::vector<std::string> names = {"Content-Type", "Idempotency-Key",
                                                 std::string(server_link::kCertificateHeader),
                                                 std::string(server_link::kTimestampHeader),
                                                 std::string(server_link::kSignatureHeader)};
  std::vector<std::string> order;
  // Keeps only the five names, matched in any case of letters but stored in their canonical
  // spelling. A header sent twice appears twice, so the comparison with the expected order then
  // fails.
  for (const auto& [name, value] : request.headers) {
    for (const auto& wanted : names) {
      if (equal_ignoring_ascii_case(name, wanted)) order.push_back(wanted);
    }
  }
  return order;
}

}  // namespace

Status batch_v1_form(std::string_view body) {
  // The size is checked before parsing: 8192 bytes pass and 8193 are refused.
  if (body.size() > 8192) return fail("over 8 KiB");
  // Parsing without exceptions yields a discarded value on bad JSON; that is not an object, so the
  // next check refuses it.
  const auto record = json::parse(body, nullptr, false);
  if (!record.is_object()) return fail("not a JSON object");
  // nlohmann keeps members sorted and writes compact JSON, numbers in their shortest form.
  if (record.dump() != body) return fail("not compact JSON with sorted keys");
  // Exactly these twelve members: an extra or missing one fails the list comparison.
  const std::vector<std::string> members = {"agent_version", "app_crashes", "app_hangs", "cpu", "disk", "memory",
                                            "model_version", "period_end", "period_start", "sample_count",
                                            "schema_version", "shield_findings"};
  if (keys_of(record) != members) return fail("members");
  if (record["schema_version"] != 1) return fail("schema_version");
  if (!is_version_text(record["agent_version"])) return fail("agent_version");
  // model_version may be null, but agent_version may not.
  if (!record["model_version"].is_null() && !is_version_text(record["model_version"])) return fail("model_version");
  for (const char* count : {"app_crashes", "app_hangs", "shield_findings"}) {
    if (!is_count(record[count], 0, 1000000)) return fail(count);
  }
  // A batch must hold at least one sample, so 0 fails here, unlike the crash and finding counts.
  if (!is_count(record["sample_count"], 1, 100000)) return fail("sample_count");
  const auto& cpu = record["cpu"];
  const auto& disk = record["disk"];
  const auto& memory = record["memory"];
  if (!cpu.is_object() || keys_of(cpu) != std::vector<std::string>{"avg_pct", "max_pct"} ||
      !is_figure(cpu["avg_pct"], 100) || !is_figure(cpu["max_pct"], 100)) {
    return fail("cpu");
  }
  if (!disk.is_object() || keys_of(disk) != std::vector<std::string>{"busy_pct", "free_pct", "latency_ms_avg"} ||
      !is_figure(disk["busy_pct"], 100) || !is_figure(disk["free_pct"], 100) ||
      !is_figure(disk["latency_ms_avg"], 600000)) {
    return fail("disk");
  }
  if (!memory.is_object() || keys_of(memory) != std::vector<std::string>{"used_pct"} ||
      !is_figure(memory["used_pct"], 100)) {
    return fail("memory");
  }
  // Equal start and end pass; only a start later than the end fails.
  if (!is_time_text(record["period_start"]) || !is_time_text(record["period_end"]) ||
      record["period_start"].get<std::string>() > record["period_end"].get<std::string>()) {
    return fail("period");
  }
  return {};
}

DeviceBackend::DeviceBackend(FakeBackend& backend, std::string activation_code, std::string device_id,
                             std::string organization_id)
    : backend_(backend),
      activation_code_(std::move(activation_code)),
      device_id_(std::move(device_id)),
      organization_id_(std::move(organization_id)) {
  // The responder captures this, so the object must not move; copying is deleted, and the
  // destructor clears the responder.
  backend_.respond([this](const RecordedRequest& request) { return answer(request); });
}

// The backend may outlive this: its responder thread must end first.
DeviceBackend::~DeviceBackend() { backend_.respond({}); }

std::vector<json> DeviceBackend::batches() const {
  // Returns a copy made under the lock, so the caller's vector does not change while the responder
  // appends.
  std::lock_guard lock(mutex_);
  return batches_;
}

std::vector<std::string> DeviceBackend::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

ScriptedAnswer DeviceBackend::refuse(const RecordedRequest& request, int status, const std::string& code,
                                     const std::string& why) {
  // Records the refusal under the lock and answers with a JSON error, e.g. 403 with code
  // invalid_token for a wrong activation code.
  std::lock_guard lock(mutex_);
  refusals_.push_back(request.target + ": " + why);
  return json_answer(status, {{"error", {{"code", code}, {"message", why}}}});
}

std::optional<ScriptedAnswer> DeviceBackend::enrollment(const RecordedRequest& request) {
  // The body must be exactly the compact, sorted dump of an object with two string members, so
  // extra spaces or a third member are refused.
  const auto body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || body.dump() != request.body || keys_of(body) != std::vector<std::string>{"csr_pem", "token"} ||
      !body["csr_pem"].is_string() || !body["token"].is_string()) {
    return refuse(request, 400, "invalid_request", "enrollment body is not {\"csr_pem\",\"token\"}");
  }
  for (const auto& [name, value] : request.headers) {
    // Enrollment may carry no header starting X-KVX- in any case of letters; only the first six
    // characters of each name are compared.
    if (name.size() >= 6 && equal_ignoring_ascii_case(name.substr(0, 6), "X-KVX-")) {
      return refuse(request, 400, "invalid_request", "enrollment carries " + name);
    }
  }
  // A wrong code is refused with 403, whereas a malformed body gets 400.
  if (body["token"] != activation_code_) return refuse(request, 403, "invalid_token", "unknown activation code");
  // The CA signs the CSR at the current time; its error text becomes the refusal's reason.
  auto certificate = ca_.issue(body["csr_pem"].get<std::string>(), now_seconds());
  if (!certificate) return refuse(request, 400, "invalid_csr", certificate.error());
  return json_answer(200, {{"certificate_pem", *certificate},
                           {"device_id", device_id_},
                           {"organization_id", organization_id_}});
}

std::optional<ScriptedAnswer> DeviceBackend::answer(const RecordedRequest& request) {
  // The query string is cut off, so a path with parameters still routes.
  const auto path = request.target.substr(0, request.target.find('?'));
  if (path == "/v1/enrollment/complete") return enrollment(request);
  // Every path but enrollment, unknown ones included, must verify first, so an unsigned request
  // gets 401 before its path is looked at.
  if (auto verified = ca_.verify(request, now_seconds()); !verified) {
    return refuse(request, 401, "unauthenticated", verified.error());
  }
  if (path != "/v1/telemetry/batches") return std::nullopt;  // the scripted answer

  const std::vector<std::string> order = {"Content-Type", "Idempotency-Key", std::string(server_link::kCertificateHeader),
                                          std::string(server_link::kTimestampHeader),
                                          std::string(server_link::kSignatureHeader)};
  // The five headers must each appear once, in this order; other headers may sit between them.
  if (request.method != "POST" || upload_header_order(request) != order ||
      request.header("Content-Type") != "application/json" || request.header("Idempotency-Key")->empty()) {
    return refuse(request, 400, "invalid_request", "upload method or headers");
  }
  if (auto form = batch_v1_form(request.body); !form) {
    return refuse(request, 400, "invalid_batch", "batch_v1 " + form.error() + ": " + request.body);
  }
  // The body parses here without throwing, since batch_v1_form already parsed it as an object.
  std::lock_guard lock(mutex_);
  batches_.push_back(json::parse(request.body));
  return json_answer(201, {{"accepted", true}});
}

}  // namespace kvx::test
