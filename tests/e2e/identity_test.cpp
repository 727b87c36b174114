// The enroll, activate and forget-device commands of the test-settings agent against the fake
// backend, in a private mount namespace.
#include <gmock/gmock.h>

#include <sstream>

#include "service_fixture.h"
#include "support/fake_backend.h"

namespace kvx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sixteen letters and three dashes, 19 bytes in all; CodeLineAtAndPastItsBound uses that size to
// build a line of exactly 64 KiB.
constexpr std::string_view kCode = "ABCD-EFGH-IJKL-MNOP";

// The body of an accepted enrollment; only the device id varies, so a test can tell which answer
// was stored: dev-1 by default, or dev-2 and dev-k.
std::string accepted(std::string_view device_id = "dev-1") {
  return R"({"certificate_pem":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n","device_id":")" +
         std::string(device_id) + R"(","organization_id":"org-7"})";
}

// Every byte the agent wrote below a folder, so a secret can be looked for in all of it.
std::string all_bytes_below(const fs::path& folder) {
  std::string bytes;
  // A folder that was never made holds no bytes, so the secret check still runs when the agent
  // wrote nothing there.
  if (!fs::exists(folder)) return bytes;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes += read_file(entry.path());
  }
  return bytes;
}

// Runs the test agent as a one-shot command, a fresh process for each call, against a fake backend
// that each test scripts.
class IdentityTest : public ServiceTest {
 protected:
  ProgramRun agent(std::vector<std::string> arguments, const std::string& input = "",
                   std::vector<std::string> extra = {}) {
    // The program path goes first, so callers pass only the subcommand and its arguments.
    arguments.insert(arguments.begin(), KVX_AGENT_TEST_PATH);
    // Two slashes follow the backend URL, yet the enrollments below still reach the scripted
    // /v1/enrollment/complete, so the agent copes with them when it joins URL and path.
    extra.push_back("KVX_CORVEL_URL=" + backend.base_url() + "//");
    return run_program(arguments, input, environment(extra), true);
  }
  ProgramRun enroll(const std::string& code, std::vector<std::string> extra = {}) {
    // The enroll command reads the code as one line from standard input, hence the newline.
    return agent({"enroll"}, code + "\n", std::move(extra));
  }
  fs::path device() const { return root / "device"; }

  FakeBackend backend;
};

TEST_F(IdentityTest, EnrollThenForget) {
  backend.script_json("/v1/enrollment/complete", accepted());
  auto run = enroll(std::string(kCode));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "enrolled: device dev-1\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::exists(device() / "device.crt"));
  EXPECT_EQ(read_file(device() / "device_id"), "dev-1");
  // The code reached the server and nothing else.
  EXPECT_THAT(backend.requests().at(0).body, HasSubstr(std::string(kCode)));
  // Both the data folder and the platform folder are searched, so a copy of the code in either one
  // fails the test.
  EXPECT_THAT(all_bytes_below(program_data) + all_bytes_below("/var/lib/kestovane-platform"),
              ::testing::Not(HasSubstr(std::string(kCode))));

  // "bad" would be a malformed code, so this message shows the already-enrolled check comes before
  // the code is checked.
  run = enroll("bad");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "enrollment failed: this PC is already enrolled\n");

  run = agent({"forget-device"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "no TPM device key; data folder removed\n");
  EXPECT_FALSE(fs::exists(root));
  // A second forget-device, with the folder already gone, still succeeds with the same text.
  run = agent({"forget-device"});
  EXPECT_EQ(run.out, "no TPM device key; data folder removed\n");
}

TEST_F(IdentityTest, CodeLengthsAndBytes) {
  backend.script_json("/v1/enrollment/complete", accepted());
  // In order: one letter short of 16, one past 128, an inner space, a non-ASCII letter and an
  // empty line, each refused before any request.
  for (const auto& code : {std::string(15, 'a'), std::string(129, 'a'), std::string("ABCD-EFGH IJKL-MNOP"),
                           std::string("ABCD-EFGH-\xC3\xA9-IJKL-MNOP"), std::string("")}) {
    const auto run = enroll(code);
    EXPECT_EQ(run.exit_code, 1) << code;
    EXPECT_EQ(run.err, "enrollment failed: enrollment code malformed\n") << code;
  }
  // Bytes that are not UTF-8 fail while the line is read, and no device folder is made.
  const auto run = agent({"enroll"}, "\xFF\xFE\n");
  EXPECT_EQ(run.err, "enrollment failed: read code: stream did not contain valid UTF-8\n");
  EXPECT_FALSE(fs::exists(root / "device"));
  for (const auto& code : {std::string(16, '!'), std::string(128, '~')}) {
    // Codes of exactly 16 and 128 characters enroll once their surrounding spaces and tab are
    // trimmed. Forget-device between them keeps the second from being refused as already enrolled.
    const auto enrolled = enroll("  " + code + " \t");
    EXPECT_EQ(enrolled.exit_code, 0) << enrolled.err;
    EXPECT_EQ(agent({"forget-device"}).exit_code, 0);
  }
  // Only the two good codes reached the server.
  EXPECT_EQ(backend.requests().size(), 2u);
}

// The code line is read up to 64 KiB: a line over it is a malformed code, also when the bound cuts
// a character; one that fills it with white space around a code enrolls.
TEST_F(IdentityTest, CodeLineAtAndPastItsBound) {
  constexpr std::size_t kBound = 64 * 1024;
  backend.script_json("/v1/enrollment/complete", accepted());
  // The first input is 65535 letters and a two-byte é with no newline, so the bound falls inside
  // the é. The second is 65536 spaces and a newline, 65537 bytes.
  for (const auto& input : {std::string(kBound - 1, 'a') + "\xC3\xA9", std::string(kBound, ' ') + "\n"}) {
    const auto run = agent({"enroll"}, input);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "enrollment failed: enrollment code malformed\n");
  }
  EXPECT_FALSE(fs::exists(device()));
  // 65536 - 19 - 1 = 65516 blanks: 32758 spaces before the code and 32758 tabs after it, so that
  // with the newline the line is 65536 bytes.
  const std::size_t blanks = kBound - kCode.size() - 1;
  const std::string line = std::string(blanks / 2, ' ') + std::string(kCode) + std::string(blanks - blanks / 2, '\t') + "\n";
  ASSERT_EQ(line.size(), kBound);
  const auto run = agent({"enroll"}, line);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "enrolled: device dev-1\n");
  // The two over-long lines never reached the server.
  EXPECT_EQ(backend.requests().size(), 1u);
}

// Answers the service could not load, or whose texts would reach the terminal as escapes.
TEST_F(IdentityTest, UnusableAnswersAreRefusedWithNothingStoredOrPrinted) {
  // A well-formed certificate, so each case fails only on the field it spoils.
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const auto answer = [](std::string certificate, std::string device_id, std::string organization_id) {
    return nlohmann::json{{"certificate_pem", certificate}, {"device_id", device_id},
                          {"organization_id", organization_id}}
        .dump();
  };
  struct Case {
    std::string body;
    std::string error;
  };
  // Over the 65536- and 4096-byte limits; an escape and a newline that would print a forged
  // confirmation line; a terminal title sequence; and a right-to-left override.
  const Case cases[] = {
      {answer(certificate + std::string(70 * 1024, 'A'), "dev-1", "org-7"),
       "malformed response: certificate_pem over 65536 bytes"},
      {answer(certificate, "dev-1", std::string(5000, 'o')), "malformed response: organization_id over 4096 bytes"},
      {answer(certificate, "dev-\x1b[2J\nenrolled: device forged", "org-7"),
       "malformed response: control character in device_id"},
      {answer(certificate, "dev-1", "org-\x1b]0;title\x07"), "malformed response: control character in organization_id"},
      // U+202E would print the rest of the confirmation line reversed.
      {answer(certificate, "dev-\xe2\x80\xae" "evil", "org-7"), "malformed response: format character in device_id"},
  };
  for (const auto& c : cases) {
    backend.script_json("/v1/enrollment/complete", c.body);
    const auto run = enroll(std::string(kCode));
    EXPECT_EQ(run.exit_code, 1) << c.error;
    EXPECT_EQ(run.err, "enrollment failed: " + c.error + "\n");
    EXPECT_EQ(run.out, "");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(device())) left.push_back(entry.path().filename().string());
    // Only the lock file remains in the device folder, so a refused answer stores nothing.
    EXPECT_THAT(left, ::testing::ElementsAre("enrollment.lock")) << c.error;
  }
  // Unattended, the same refusal sorts as an unusable server answer.
  write_file(tmp / "code.txt", std::string(kCode));
  // The backend still gives the last case's answer; activate turns that refusal into exit code 25.
  EXPECT_EQ(agent({"activate", (tmp / "code.txt").string()}).exit_code, 25);
}

TEST_F(IdentityTest, PlatformKeyFailureFallsBackUnlessATpmIsRequired) {
  backend.script_json("/v1/enrollment/complete", accepted());
  // With KVX_TPM_REQUIRED=1 the key preparation fails before any request is sent.
  auto run = enroll(std::string(kCode), {"KVX_TPM_REQUIRED=1"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, StartsWith("enrollment failed: key preparation: TPM required: "));
  EXPECT_TRUE(backend.requests().empty());
  // "yes" is not read as requiring a TPM, so this enrollment succeeds without one.
  run = enroll(std::string(kCode), {"KVX_TPM_REQUIRED=yes"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST_F(IdentityTest, SecondEnrollmentWhileTheFirstWaitsFailsAtTheLock) {
  // A 3000 ms delay keeps the first activation inside its exchange, and holding the lock, while
  // the second one starts.
  backend.script("/v1/enrollment/complete",
                 {200, {{"Content-Type", "application/json"}}, accepted(), std::chrono::milliseconds(3000)});
  write_file(tmp / "code.txt", std::string(kCode));
  std::vector<std::string> env = environment({"KVX_CORVEL_URL=" + backend.base_url()});
  Child first({KVX_AGENT_TEST_PATH, "activate", (tmp / "code.txt").string()}, env);
  // Once the request has arrived, the first process holds the lock.
  ASSERT_TRUE(eventually([&] { return backend.requests().size() == 1; }));
  const auto second = enroll("ZZZZ-ZZZZ-ZZZZ-ZZZZ");
  EXPECT_EQ(second.exit_code, 1);
  // The second fails at once on a busy lock instead of waiting for it.
  EXPECT_EQ(second.err, "enrollment failed: activation lock: Resource temporarily unavailable (os error 11)\n");
  // The first enrolls, then cannot reach a service manager here.
  EXPECT_EQ(first.wait_for_exit(std::chrono::seconds(20)), 27);
  EXPECT_EQ(read_file(device() / "device_id"), "dev-1");
  // The second enrollment never reached the server.
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(IdentityTest, ActivateLogsEveryFailureWithItsExitCode) {
  backend.script_json("/v1/enrollment/complete", "{}", 403);
  const auto code_file = tmp / "activation.txt";
  const auto log = root / "logs" / "activation.log";

  // A missing file and a missing argument are both read failures, exit code 28.
  auto run = agent({"activate", (tmp / "missing").string()});
  EXPECT_EQ(run.exit_code, 28);
  EXPECT_EQ(run.err, "activation failed: read activation code: No such file or directory (os error 2)\n");
  run = agent({"activate"});
  EXPECT_EQ(run.exit_code, 28);
  EXPECT_EQ(run.err, "activation failed: read activation code: file path missing\n");

  // 257 characters are refused as malformed, and the code file is deleted even so.
  write_file(code_file, std::string(257, 'a'));
  run = agent({"activate", code_file.string()});
  EXPECT_EQ(run.exit_code, 28);
  EXPECT_EQ(run.err, "activation failed: enrollment code malformed\n");
  EXPECT_FALSE(fs::exists(code_file));

  // A CRLF ending is accepted: the code reaches the server, and the scripted 403 gives exit code
  // 22.
  write_file(code_file, std::string(kCode) + "\r\n");
  run = agent({"activate", code_file.string()});
  EXPECT_EQ(run.exit_code, 22);
  EXPECT_EQ(run.err, "activation failed: enrollment refused: HTTP 403\n");
  EXPECT_FALSE(fs::exists(code_file));

  backend.script_json("/v1/enrollment/complete", accepted("dev-2"));
  write_file(code_file, std::string(kCode) + "\n");
  // The enrollment itself succeeds, and dev-2 is stored, but restarting the service fails here
  // with exit code 27.
  run = agent({"activate", code_file.string()});
  EXPECT_EQ(run.exit_code, 27);
  EXPECT_EQ(run.err, "activation failed: service restart: IO error in winapi call\n");
  EXPECT_EQ(read_file(device() / "device_id"), "dev-2");

  const auto lines = json_lines(log);
  // One JSON line for each activate run so far, read failures included.
  ASSERT_EQ(lines.size(), 5u);
  const int codes[] = {28, 28, 28, 22, 27};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["exit_code"], codes[i]);
    EXPECT_TRUE(lines[i]["timestamp_ms"].is_number_unsigned());
  }
  EXPECT_EQ(lines[4]["error"], "service restart: IO error in winapi call");
  // The log names each failure but never holds the code.
  EXPECT_THAT(read_file(log), ::testing::Not(HasSubstr(std::string(kCode))));

  run = agent({"activate", code_file.string()});
  // The previous run deleted the code file, so reading it fails.
  EXPECT_EQ(run.exit_code, 28);  // the file is gone
}

TEST_F(IdentityTest, ForgetDeviceReportsBothFailures) {
  fs::create_directories(device() / "mounted");
  // Plain bytes in place of a protected key make the unprotect step fail, and the tmpfs below the
  // device folder keeps the data folder from being removed, so both errors are reported, joined by
  // "; ".
  write_file(device() / "device.key", "not a protected key");
  ASSERT_EQ(mount("tmpfs", (device() / "mounted").c_str(), "tmpfs", 0, "mode=0700"), 0);
  write_file(device() / "mounted" / "kept", "x");
  const auto run = agent({"forget-device"});
  // Unmounted right after the run, before the checks.
  umount2((device() / "mounted").c_str(), MNT_DETACH);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, StartsWith("forget-device failed: DPAPI unprotect failed"));
  EXPECT_THAT(run.err, HasSubstr("; remove " + root.string() + ": "));
  EXPECT_EQ(run.out, "");
}

// A real kill at a chosen move: a traced run finds which rename moves the file into place, and
// strace then delivers SIGKILL on entering that rename in an identical run, so the move never
// happens.
class KilledEnrollment : public IdentityTest {
 protected:
  std::vector<std::string> strace(std::vector<std::string> options) {
    // -f follows every thread and child the agent starts, and -qq silences strace's own notes.
    options.insert(options.begin(), {"/usr/bin/strace", "-f", "-qq"});
    options.insert(options.end(), {KVX_AGENT_TEST_PATH, "enroll"});
    return options;
  }
  // LeakSanitizer cannot work under a tracer; a sanitizer build leaves leaks to the other tests.
  std::vector<std::string> env() {
    return environment({"KVX_CORVEL_URL=" + backend.base_url(), "ASAN_OPTIONS=detect_leaks=0"});
  }

  // 1-based count of the rename that makes `file`.
  int rename_number(const fs::path& file) {
    const auto trace = tmp / "trace.txt";
    // Only the three rename calls are traced, and they are written to the trace file.
    const auto run = run_program(strace({"-o", trace.string(), "-e", "trace=rename,renameat,renameat2"}),
                                 std::string(kCode) + "\n", env(), true);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::istringstream lines(read_file(trace));
    std::string target = "\"";
    // The target is matched as the quoted path followed by ")", the way strace prints the last
    // argument, so only a rename that makes the file counts, not one that takes it as its source.
    target.append(file.string()).append("\")");
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
      // Counted in the same order in which inject's when= counts the matching calls, starting at
      // 1.
      if (line.find("rename") == std::string::npos) continue;
      ++number;
      if (line.find(target) != std::string::npos) return number;
    }
    // Returns 0 when no rename makes the file, so the killed run injects at no call.
    ADD_FAILURE() << "no rename to " << file;
    return 0;
  }

  ProgramRun killed_at(int number) {
    // At the chosen matching call, strace fails it with EIO and sends SIGKILL, so the agent dies
    // before the rename takes effect.
    const std::string inject = "inject=rename,renameat,renameat2:error=EIO:signal=SIGKILL:when=" + std::to_string(number);
    return run_program(strace({"-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e", inject}),
                       std::string(kCode) + "\n", env(), true);
  }
};

TEST_F(KilledEnrollment, RerunAfterAKillRecoversWithoutTheServer) {
  backend.script_json("/v1/enrollment/complete", accepted("dev-k"));
  // The machine's own state made once, so every traced run starts alike.
  ASSERT_EQ(enroll(std::string(kCode)).exit_code, 0);
  for (const char* file : {"organization", "device.crt"}) {
    // Every traced run starts with no enrollment on disk.
    fs::remove_all(root);
    backend.script_json("/v1/enrollment/complete", accepted("dev-k"));
    const int number = rename_number(device() / file);
    // Cleared again, because the counting run enrolled.
    fs::remove_all(root);
    const auto before = backend.requests().size();
    const auto killed = killed_at(number);
    // A process killed by the signal is reported as 128 + 9 = 137.
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << file << killed.err;
    ASSERT_TRUE(fs::exists(device() / "enrollment.pending")) << file;
    EXPECT_FALSE(fs::exists(device() / "device.crt")) << file;
    // The key is in place by the certificate's rename but not yet at the organization's.
    EXPECT_EQ(fs::exists(device() / "device.key"), std::string(file) == "device.crt") << file;
    // The kill comes after the server answered, and the run sent exactly one request.
    EXPECT_EQ(backend.requests().size(), before + 1);

    // A failing server and a new code: the rerun can succeed only from what the killed run left in
    // enrollment.pending.
    backend.script_json("/v1/enrollment/complete", "{}", 500);
    const auto rerun = enroll("QQQQ-QQQQ-QQQQ-QQQQ");
    EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
    EXPECT_EQ(rerun.out, "enrolled: device dev-k\n");
    EXPECT_FALSE(fs::exists(device() / "enrollment.pending"));
    // The rerun finishes with the stored answer, dev-k, without a second request.
    EXPECT_EQ(backend.requests().size(), before + 1) << "no second request";
  }
}

}  // namespace
}  // namespace kvx::test
