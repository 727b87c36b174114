#include "delivery/upload_answer.h"

#include "common/text.h"
#include "json/reader.h"
#include "server_link/signed_request.h"

namespace kvx::delivery {

std::uint64_t retry_after_seconds(std::optional<std::string_view> value) {
  if (!value) return kDefaultRetryAfterSeconds;
  return parse_unsigned(trim_ascii(*value)).value_or(kDefaultRetryAfterSeconds);
}

std::string answer_error_code(std::string_view body) {
  const auto value = json::parse_untrusted_text(body);
  if (!value.is_object()) return {};
  const auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return {};
  const auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return {};
  return code->get<std::string>();
}

UploadAnswer read_upload_answer(const Result<server_link::HttpAnswer>& answer) {
  if (!answer) return UploadAnswer::failure(answer.error());
  if (answer->status < 400) {
    if (json::parse_untrusted_text(answer->body).is_discarded()) {
      return UploadAnswer::failure(std::string(server_link::kMalformedResponse));
    }
    return UploadAnswer::accepted();
  }
  if (answer->status == 429 || answer->status == 503) {
    return UploadAnswer::wait(retry_after_seconds(answer->header("Retry-After")));
  }
  return UploadAnswer::rejected(answer->status, answer_error_code(answer->body));
}

}  // namespace kvx::delivery
