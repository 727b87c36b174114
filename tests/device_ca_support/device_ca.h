#pragma once
// The backend's side of the device identity, for tests: a device CA (tests/fixtures/device) that
// issues a certificate for the key of an enrollment's certificate request, and the check a
// backend makes of every device-signed request against the certificates it issued.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "support/fake_backend.h"

namespace kvx::test {

class DeviceCa {
 public:
  // How far a request's signing time may lie from the backend's clock.
  static constexpr std::int64_t kAllowedSkewSeconds = 300;

  DeviceCa();
  ~DeviceCa();
  DeviceCa(const DeviceCa&) = delete;
  DeviceCa& operator=(const DeviceCa&) = delete;

  // A certificate (PEM) for the key of a PEM certificate request whose own signature verifies
  // with that key, valid from an hour before `now` for 30 days.
  Result<std::string> issue(std::string_view csr_pem, std::int64_t now);

  // The check of a device-signed request: the certificate header carries a certificate this CA
  // issued, exactly as issued; the timestamp is well formed and within the allowed skew of `now`;
  // the signature is a valid ECDSA P-256 signature over the request's canonical text with the key
  // the certificate was issued for. The signed path is the target without its query.
  Status verify(const RecordedRequest& request, std::int64_t now) const;

  // How many certificates were issued.
  std::size_t issued() const;

 private:
  struct Authority;
  std::unique_ptr<Authority> authority_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> issued_;  // certificate PEM -> the 65-byte public key
  long serial_ = 1;
};

}  // namespace kvx::test
