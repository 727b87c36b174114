#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "unicode/case.h"
#include "unicode/format_character.h"
#include "unicode/icu.h"

namespace kvx::unicode {
namespace {

class MissingLibrary final : public platform::LibraryLoader {
 public:
  Result<std::unique_ptr<platform::DynamicLibrary>> open(const std::filesystem::path& path) const override {
    return fail(path.string() + ": cannot open shared object file");
  }
};

// Without ICU no character outside ASCII can be cleared, so each counts as a format character
// (an id holding one is refused), and only ASCII letters change case. ICU is opened once per
// process, so the check runs in a fresh one.
TEST(WithoutIcu, EveryCharacterOutsideAsciiCountsAndOnlyAsciiLettersChangeCase) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static const MissingLibrary missing;
        use_library_loader(missing);
        const bool letter = has_format_character("d\xC3\xA9v");  // U+00E9
        const bool ascii = has_format_character("dev-1");
        const std::string lower = lower_case("\xC3\x84X-\xC4\xB0");  // U+00C4, U+0130
        std::fprintf(stderr, "letter %d ascii %d lower %s\n", letter, ascii, lower.c_str());
        std::exit(letter && !ascii && lower == "\xC3\x84x-\xC4\xB0" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kvx::unicode
