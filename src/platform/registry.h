#pragma once
// One machine-wide registry key holding 64-bit values (REG_QWORD) by name.
#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace kvx::platform {

class QwordKey {
 public:
  virtual ~QwordKey() = default;
  // The value; 0 when the key or value is missing, of another type or unreadable.
  virtual std::uint64_t read_qword(std::string_view name) const = 0;
  // Makes the value at least `value`, creating the key when missing; never lowers it. The
  // raised value survives a power failure once this returns. Errors are os error texts.
  virtual Status raise_qword(std::string_view name, std::uint64_t value) = 0;
};

}  // namespace kvx::platform
