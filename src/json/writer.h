#pragma once
// The agent's own JSON writer; every JSON text the agent writes comes from here.
//
// Output is compact, object keys in ascending byte order at every level. Strings escape only
// the quotation mark, the backslash and U+0000..U+001F (\b \f \n \r \t, else \u00xx in lower-case
// hex); the slash and non-ASCII bytes pass unchanged.
//
// Doubles take the shortest text that reads back to the same value. Magnitudes from 1e-5 up to
// (not including) 1e16, and zero, are written in plain decimal with ".0" after a whole value
// (35.0, -0.0, 0.000125). Anything outside that range is written in exponent form: the shortest
// mantissa, "e", a "-" only for negative exponents, and the exponent without leading zeros
// (1e16, 1.5e-7, 2.5e300). Non-finite doubles are written as null.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvx::json {

class Value {
 public:
  enum class Kind { Null, Bool, Unsigned, Signed, Double, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool), bool_(b) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : kind_(Kind::Unsigned), unsigned_(u) {}
  template <std::signed_integral T>
  Value(T i) : kind_(Kind::Signed), signed_(i) {}
  Value(double d) : kind_(Kind::Double), double_(d) {}
  Value(std::string s) : kind_(Kind::String), string_(std::move(s)) {}
  Value(const char* s) : kind_(Kind::String), string_(s) {}
  Value(std::string_view s) : kind_(Kind::String), string_(s) {}

  static Value array();
  static Value object();

  // Object member; a key set twice keeps the last value.
  Value& set(std::string key, Value value);
  // Array element.
  Value& push(Value value);

  Kind kind() const { return kind_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }

  void write_to(std::string& out) const;
  std::string dump() const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::uint64_t unsigned_ = 0;
  std::int64_t signed_ = 0;
  double double_ = 0;
  std::string string_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

void write_string(std::string_view text, std::string& out);
void write_double(double value, std::string& out);

// Rounding of a figure to n decimals: times 10^n, halves away from zero, divided by 10^n.
// Absent when the input is absent or the result is not finite.
std::optional<double> round_decimals(std::optional<double> value, int decimals);

// The rounded figure, or null.
Value decimal(std::optional<double> value, int decimals);

// A value or null.
template <class T>
Value optional(const std::optional<T>& value) {
  return value ? Value(*value) : Value();
}

}  // namespace kvx::json
