#include "unicode/format_character.h"

#include <gtest/gtest.h>

namespace kvx::unicode {
namespace {

TEST(FormatCharacter, GeneralCategoryCfAnywhereInTheText) {
  struct Case {
    std::string text;
    bool format;
  };
  const Case cases[] = {
      {"", false},
      {"dev-1", false},
      {"d\xC3\xA9v-\xE6\x97\xA5\xF0\x9F\x98\x80", false},  // letters and an emoji
      {"a\xE2\x80\xA8" "b\xC2\xA0" "c", false},             // line separator, no-break space
      {"\x1b[2J\x7f", false},                               // control characters are another category
      {"dev-\xE2\x80\xAE" "evil", true},                    // U+202E right-to-left override
      {"\xE2\x81\xA6x", true},                              // U+2066 left-to-right isolate
      {"a\xE2\x80\x8B", true},                              // U+200B zero width space
      {"\xEF\xBB\xBF" "a", true},                           // U+FEFF byte-order mark
      {"a\xC2\xAD" "b", true},                              // U+00AD soft hyphen
      {"a\xD8\x80", true},                                  // U+0600 Arabic number sign
      {"a\xF3\xA0\x80\x81", true},                          // U+E0001 language tag
      {"\xE2\x80\xAE", true},
      {"a\xFF\xE2\x80", false},                             // invalid UTF-8 holds none
  };
  for (const auto& c : cases) EXPECT_EQ(has_format_character(c.text), c.format) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace kvx::unicode
