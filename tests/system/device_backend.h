#pragma once
// The test backend as a real one treats the enrolled agent: enrollment with the activation code
// gets a certificate from the test device CA for the request's key; every other request must be
// device-signed and verify, else 401; a telemetry batch must have the batch_v1 form, else 400.
// Only the batches taken count.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result.h"
#include "device_ca_support/device_ca.h"
#include "support/fake_backend.h"

namespace kvx::test {

// Whether a batch body has the batch_v1 form: compact JSON with sorted keys, exactly the
// record's members and types, one-decimal figures in their ranges, an ordered period.
Status batch_v1_form(std::string_view body);

class DeviceBackend {
 public:
  DeviceBackend(FakeBackend& backend, std::string activation_code, std::string device_id, std::string organization_id);
  ~DeviceBackend();
  DeviceBackend(const DeviceBackend&) = delete;
  DeviceBackend& operator=(const DeviceBackend&) = delete;

  // The batches taken, parsed, in arrival order.
  std::vector<nlohmann::json> batches() const;
  // Every request refused, "<target>: <why>", in arrival order.
  std::vector<std::string> refusals() const;
  std::size_t certificates_issued() const { return ca_.issued(); }

 private:
  std::optional<ScriptedAnswer> answer(const RecordedRequest& request);
  std::optional<ScriptedAnswer> enrollment(const RecordedRequest& request);
  ScriptedAnswer refuse(const RecordedRequest& request, int status, const std::string& code, const std::string& why);

  FakeBackend& backend_;
  DeviceCa ca_;
  std::string activation_code_, device_id_, organization_id_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> batches_;
  std::vector<std::string> refusals_;
};

}  // namespace kvx::test
