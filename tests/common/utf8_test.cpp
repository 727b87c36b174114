/*
 * Tests the UTF-8 helpers of common/text.h: validation, the repair that appends replacement
 * characters for bad bytes, and the detection of C0, DEL and C1 control characters.
 */
#include <gtest/gtest.h>

#include "common/text.h"

namespace kvx {
namespace {

TEST(IsValidUtf8, AcceptsWellFormedAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // An embedded NUL byte is valid UTF-8; its case is built with an explicit length because the
  // literal alone would end at the NUL.
  const Case cases[] = {
      {"", true},
      {"plain {\"op\":\"recent\"}", true},
      {"\xc3\xa9", true},                  // é
      {"\xe2\x82\xac", true},              // €
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {std::string("a\0b", 3), true},
      {"\x80", false},                     // lone continuation
      {"\xc3", false},                     // cut short
      {"\xc0\xaf", false},                 // overlong
      {"\xe0\x80\xaf", false},             // overlong
      {"\xed\xa0\x80", false},             // surrogate
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// out starts as "x" to show that bytes are appended rather than replacing it. Each bad byte gets
// its own replacement, so the three-byte surrogate yields three, and every result must itself be
// valid.
TEST(AppendValidUtf8, ReplacesEachBadByteWithTheReplacementCharacter) {
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {"firefox", "firefox"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc3", "\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_valid_utf8(out, c.bytes);
    EXPECT_EQ(out, "x" + c.want) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

// A bad lead byte is passed over and the DEL after it still counts, while a sequence cut short at
// the end is not a control.
TEST(HasControlCharacter, FindsC0DeleteAndC1Only) {
  struct Case {
    std::string text;
    bool control;
  } cases[] = {
      {"", false},
      {"dev-42 org_7", false},
      {"caf\xc3\xa9 \xc2\xa0", false},      // U+00A0 is no control
      {"\xc2\x7f", true},                     // a bad lead, then DEL
      {"\xc3\x80", false},                    // U+00C0
      {"dev-\x1b[2J", true},
      {"dev\nsecond line", true},
      {"tab\tinside", true},
      {std::string("nul\0", 4), true},
      {"del\x7f", true},
      {"csi\xc2\x9b" "2J", true},             // U+009B
      {"nel\xc2\x85", true},                  // U+0085
      {"cut\xc2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_control_character(c.text), c.control) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace kvx
