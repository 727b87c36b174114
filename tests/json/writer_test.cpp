/*
 * Checks the JSON writer's output text byte for byte: object keys sorted by raw byte order at
 * every nesting level, a repeated key keeping its last value, escaping limited to quote, backslash
 * and control characters, shortest-form doubles, plain integers, and the decimal rounding helper.
 * Each test builds a Value and compares dump() with a literal, so any change in formatting shows
 * up as a mismatch here.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kvx::json {
namespace {

// Sorting by bytes puts "B" (0x42) before "a" (0x61) and "_" (0x5F) before "a", so the expected
// text shows the order is neither case-folded nor insertion order.
TEST(JsonWriter, ObjectKeysComeOutInByteOrderAtEveryLevel) {
  Value inner = Value::object();
  inner.set("b", 1u).set("a", 2u).set("B", 3u);
  Value outer = Value::object();
  outer.set("z", std::move(inner)).set("_", nullptr).set("a", Value::array().push(true).push(false));
  EXPECT_EQ(outer.dump(), R"({"_":null,"a":[true,false],"z":{"B":3,"a":2,"b":1}})");
}

TEST(JsonWriter, KeySetTwiceKeepsLastValue) {
  Value v = Value::object();
  v.set("k", 1u).set("k", "x");
  EXPECT_EQ(v.dump(), R"({"k":"x"})");
}

TEST(JsonWriter, EscapesOnlyWhatIsNeeded) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"it's", R"("it's")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.in).dump(), c.out) << c.in;
}

// Going by these cases, plain notation covers magnitudes from 1e-5 up to 1e15 and an exponent is
// used outside that range; whole values gain ".0", and NaN and infinity become null because JSON
// has no such numbers.
TEST(JsonWriter, DoublesAreShortestWithPointZeroAndExponentOnlyAtTheEnds) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {35.0, "35.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.3, "12.3"},
      {0.1, "0.1"},
      {0.9520000219345093, "0.9520000219345093"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {-2.5e300, "-2.5e300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.in).dump(), c.out) << c.out;
}

TEST(JsonWriter, IntegersArePlainDigits) {
  // The largest 64-bit value is printed in full, which a double could not hold exactly.
  EXPECT_EQ(Value(std::uint64_t{18446744073709551615ULL}).dump(), "18446744073709551615");
  EXPECT_EQ(Value(-5).dump(), "-5");
  EXPECT_EQ(Value(0u).dump(), "0");
}

// 12.25 at one decimal gives 12.3 and 510.5 gives 511.0, not round-half-to-even; -2.5 goes to
// -3.0; 1e308 at two decimals comes out null, as do nullopt and NaN.
TEST(JsonRounding, HalvesGoAwayFromZeroInDoubleArithmetic) {
  struct Case {
    double in;
    int decimals;
    const char* out;
  } cases[] = {
      {12.25, 1, "12.3"}, {12.0, 1, "12.0"},  {0.125, 2, "0.13"}, {0.001, 2, "0.0"},
      {35.5, 0, "36.0"},  {511.5, 0, "512.0"}, {510.5, 0, "511.0"}, {-2.5, 0, "-3.0"},
      {1e308, 2, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal(c.in, c.decimals).dump(), c.out) << c.in;
  EXPECT_EQ(decimal(std::nullopt, 1).dump(), "null");
  EXPECT_EQ(decimal(std::numeric_limits<double>::quiet_NaN(), 1).dump(), "null");
}

}  // namespace
}  // namespace kvx::json
