/*
 * Tests the activation log: redaction of the activation code, control characters and length, the
 * exit code picked from an error text's prefix, and the JSON line written to activation.log with
 * its rotation and link handling. The fixture gives each test a fresh temporary logs folder and a
 * fake clock.
 */
#include "activation_log/activation_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace kvx::activation_log {
namespace {

namespace fs = std::filesystem;

TEST(RedactForLog, CodeControlsAndLength) {
  const struct {
    std::string text, code, expected;
  } cases[] = {
      {"bad CODE1234 and CODE1234!", "CODE1234", "bad [redacted] and [redacted]!"},
      {"no code here", "CODE1234", "no code here"},
      {"aaaa", "aa", "[redacted][redacted]"},
      {"line\nfeed\ttab\xC2\x85next\xC2\xA0nbsp\x7F", "", "line feed tab next\xC2\xA0nbsp "},
      {"bad \xFF byte", "", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_for_log(c.text, c.code), c.expected) << c.text;
  // Output is capped at 4096: 5000 ASCII bytes come back as their first 4096.
  EXPECT_EQ(redact_for_log(std::string(5000, 'x'), ""), std::string(4096, 'x'));
  std::string wide;
  for (int i = 0; i < 4096; ++i) wide += "\xC3\xA9";
  // 4096 two-byte characters are 8192 bytes yet pass whole, and one more character is dropped, so
  // the cap counts characters, not bytes.
  EXPECT_EQ(redact_for_log(wide, ""), wide);
  EXPECT_EQ(redact_for_log(wide + "x", ""), wide);
}

// Each pair is an error text and its expected exit code. "Transport:" gives 20 while "transport:"
// gives 21, so prefixes match case-sensitively. Unknown and empty texts fall back to 20.
TEST(ExitCodeForError, PrefixTable) {
  const std::pair<std::string, int> cases[] = {
      {"this PC is already enrolled", 26},
      {"service restart: IO error in winapi call", 27},
      {"read activation code: No such file or directory (os error 2)", 28},
      {"enrollment code malformed", 28},
      {"enrollment refused: HTTP 403", 22},
      {"transport:", 21},
      {"Transport:", 20},
      {"malformed response", 25},
      {"read enrollment response: x", 25},
      {"key preparation: TPM required: open platform provider: 0x80090030", 24},
      {"key reopening: identity changed", 24},
      {"key signing self-test failed", 24},
      {"key verification self-test failed", 24},
      {"storage preflight device.crt.tmp: Permission denied (os error 13)", 23},
      {"activation lock: Resource temporarily unavailable (os error 11)", 23},
      {"key storage: write: x", 23},
      {"write organization: x", 23},
      {"commit device key: x", 23},
      {"persist accepted enrollment: x", 23},
      {"recover enrollment key: x", 23},
      {"key encoding failed", 20},
      {"tls setup failed", 20},
      {"", 20},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(exit_code_for_error(text), code) << text;
}

class ActivationLogTest : public ::testing::Test {
 protected:
  // Makes a file of the given size without writing its data, by truncating an empty file, so
  // rotation sizes are reached cheaply.
  void make_sparse(const fs::path& path, std::uintmax_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path).close();
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
  }

  test::TempDir dir_;
  fs::path logs_ = dir_ / "Kestovane" / "logs";
  test::FakeClock clock_;
};

// The keys come out sorted, the code is replaced, and the trailing newline becomes a space.
TEST_F(ActivationLogTest, LineHasSortedKeysAndTheRedactedText) {
  clock_.set_unix_seconds(1'797'000'000);
  ASSERT_TRUE(write_activation_log(logs_, clock_, "transport: CODE-CODE-CODE-CODE\n", "CODE-CODE-CODE-CODE"));
  EXPECT_EQ(test::read_file(logs_ / "activation.log"),
            "{\"error\":\"transport: [redacted] \",\"exit_code\":21,\"timestamp_ms\":1797000000000}\n");
  // A clock before 1970 is written as timestamp 0.
  clock_.set_unix_seconds(-5);
  ASSERT_TRUE(write_activation_log(logs_, clock_, "other", ""));
  EXPECT_NE(test::read_file(logs_ / "activation.log").find("\"timestamp_ms\":0}"), std::string::npos);
}

// A log of exactly 1 MiB is appended to, not rotated. One byte more moves it over the 7-byte
// previous log and starts a new file with the new line.
TEST_F(ActivationLogTest, RotatesOnlyAboveOneMebibyte) {
  make_sparse(logs_ / "activation.log", 1'048'576);
  ASSERT_TRUE(write_activation_log(logs_, clock_, "x", ""));
  EXPECT_GT(fs::file_size(logs_ / "activation.log"), 1'048'576u);
  EXPECT_FALSE(fs::exists(logs_ / "activation.previous.log"));

  make_sparse(logs_ / "activation.previous.log", 7);
  make_sparse(logs_ / "activation.log", 1'048'577);
  ASSERT_TRUE(write_activation_log(logs_, clock_, "y", ""));
  EXPECT_EQ(fs::file_size(logs_ / "activation.previous.log"), 1'048'577u);
  EXPECT_EQ(test::read_file(logs_ / "activation.log").substr(0, 11), "{\"error\":\"y");
}

// A symbolic link in place of the log makes the open fail with its prefix, and the link's target
// is never created.
TEST_F(ActivationLogTest, LinkInPlaceOfTheLogIsNotFollowed) {
  fs::create_directories(logs_);
  fs::create_symlink(dir_ / "elsewhere", logs_ / "activation.log");
  auto written = write_activation_log(logs_, clock_, "x", "");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().rfind("open activation log: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace kvx::activation_log
