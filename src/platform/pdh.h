#pragma once
// Performance counters in the shape of the Performance Data Helper: a query holds counters added by
// their English path, a collect reads them all at once, and formatted reads give the figures of the
// latest collect. Every call answers with a PDH status number.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kvx::platform {

using PdhStatus = std::uint32_t;

inline constexpr PdhStatus kPdhOk = 0;
inline constexpr PdhStatus kPdhCstatusNoInstance = 0x800007D1;
inline constexpr PdhStatus kPdhMoreData = 0x800007D2;
inline constexpr PdhStatus kPdhNoData = 0x800007D5;  // nothing to read
inline constexpr PdhStatus kPdhCstatusNoObject = 0xC0000BB8;  // the object is absent on this computer
inline constexpr PdhStatus kPdhCstatusNoCounter = 0xC0000BB9;
inline constexpr PdhStatus kPdhCstatusInvalidData = 0xC0000BBA;
inline constexpr PdhStatus kPdhInvalidArgument = 0xC0000BBD;
inline constexpr PdhStatus kPdhCstatusBadCountername = 0xC0000BC0;
inline constexpr PdhStatus kPdhInvalidData = 0xC0000BC6;

// A counter of one query, in the order it was added.
using PdhCounter = std::uint32_t;

struct PdhFormattedValue {
  PdhStatus cstatus = kPdhOk;  // the value's own status
  double value = 0;
};

// One instance of a wildcard counter.
struct PdhCounterItem {
  std::string name;
  PdhFormattedValue value;
};

// An open query; dropping it closes it.
class PdhQuery {
 public:
  virtual ~PdhQuery() = default;

  // Fails for a counter this computer lacks.
  virtual PdhStatus add_english_counter(std::string_view path, PdhCounter& counter) = 0;
  virtual PdhStatus collect() = 0;
  // A single-instance counter as a double, as of the latest collect.
  virtual PdhStatus formatted_value(PdhCounter counter, PdhFormattedValue& value) = 0;
  // Every instance of a counter as doubles. When `items` holds fewer than the instances, sets
  // `needed` and answers kPdhMoreData; otherwise fills the first `count` items. A counter without
  // instances answers kPdhOk with count 0.
  virtual PdhStatus formatted_array(PdhCounter counter, std::span<PdhCounterItem> items, std::uint32_t& needed,
                                    std::uint32_t& count) = 0;
};

class Pdh {
 public:
  virtual ~Pdh() = default;
  virtual PdhStatus open_query(std::unique_ptr<PdhQuery>& query) = 0;
};

}  // namespace kvx::platform
