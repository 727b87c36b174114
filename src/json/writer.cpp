/*
 * Builds a JSON value tree in memory and turns it into compact text. A Value holds one kind at a
 * time, keeping array elements in items_ and object members in members_. set keeps members_ sorted
 * by key, so write_to can emit keys in ascending byte order without sorting at output time.
 * write_to recurses through the children, sending strings and keys to write_string and doubles to
 * write_double, and dump runs it into a fresh buffer. round_decimals and decimal turn optional
 * figures into rounded doubles, or into null when the figure is absent or the rounding is not
 * finite.
 */
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kvx::json {

Value Value::array() {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

Value& Value::set(std::string key, Value value) {
  // Binary search for the first member whose key is not less than key. Every insert goes at this
  // position, which keeps members_ sorted; for example, with keys a and c, set("b") lands before
  // c, giving a, b, c.
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const auto& member, const std::string& k) { return member.first < k; });
  // An existing key has its value replaced in place, so the member order does not change.
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members_.emplace(it, std::move(key), std::move(value));
  }
  return *this;
}

Value& Value::push(Value value) {
  items_.push_back(std::move(value));
  return *this;
}

void write_string(std::string_view text, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0x0f]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write_double(double value, std::string& out) {
  // NaN and the infinities have no JSON form.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Zero, including -0.0, and magnitudes in [1e-5, 1e16) take the plain decimal form; to_chars
  // without a precision gives the shortest text that reads back to the same value.
  if (magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    (void)ec;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    out += text;
    // A whole value in fixed form has no point (35 gives "35"), so ".0" is added to keep it
    // reading as a double.
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // Shortest scientific text, for example "1.5e-07" or "1e+16": the mantissa and 'e' are copied,
  // "-" is kept, "+" is dropped and leading exponent zeros are stripped down to one digit, giving
  // 1.5e-7 and 1e16.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = text.find('e');
  out += text.substr(0, e + 1);
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '-') {
    out.push_back('-');
  }
  exponent.remove_prefix(1);  // to_chars always writes a sign
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

void Value::write_to(std::string& out) const {
  switch (kind_) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += bool_ ? "true" : "false"; break;
    // Integers are written exactly through to_string, never through the double path.
    case Kind::Unsigned: out += std::to_string(unsigned_); break;
    case Kind::Signed: out += std::to_string(signed_); break;
    case Kind::Double: write_double(double_, out); break;
    case Kind::String: write_string(string_, out); break;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : items_) {
        if (!first) out.push_back(',');
        first = false;
        item.write_to(out);
      }
      out.push_back(']');
      break;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      // Members are already in key order because of set, so they are written in the order stored.
      for (const auto& [key, value] : members_) {
        if (!first) out.push_back(',');
        first = false;
        write_string(key, out);
        out.push_back(':');
        value.write_to(out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string Value::dump() const {
  std::string out;
  write_to(out);
  return out;
}

std::optional<double> round_decimals(std::optional<double> value, int decimals) {
  if (!value) return std::nullopt;
  const double scale = std::pow(10.0, decimals);
  // Worked case: 1.25 with 1 decimal gives 12.5, which rounds to 13, which gives 1.3.
  const double rounded = std::round(*value * scale) / scale;
  // An overflowing scale ends here; for example, decimals 400 makes pow return infinity, and
  // inf/inf is NaN, so the result is absent.
  if (!std::isfinite(rounded)) return std::nullopt;
  return rounded;
}

Value decimal(std::optional<double> value, int decimals) {
  const auto rounded = round_decimals(value, decimals);
  // An absent or non-finite rounding becomes a null Value, not a zero.
  return rounded ? Value(*rounded) : Value();
}

}  // namespace kvx::json
