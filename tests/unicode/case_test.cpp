#include "unicode/case.h"

#include <gtest/gtest.h>

namespace kvx::unicode {
namespace {

TEST(LowerCase, FullUnicodeLowerCasing) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"NTUSER.DAT.LOG1", "ntuser.dat.log1"},
      {"", ""},
      {"\xC4\xB0NDEX.DB", "i\xCC\x87ndex.db"},             // U+0130 becomes two characters
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},             // a final sigma
      {"\xE1\xBA\x9E", "\xC3\x9F"},                         // capital sharp s
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},                   // invalid UTF-8 becomes U+FFFD
      {std::string(5000, 'X'), std::string(5000, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kvx::unicode
