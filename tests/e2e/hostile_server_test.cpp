// The real agent against servers that misbehave: it stops on time, holds no more than its bounds
// and stores nothing from an answer over them.
#include "enrolled_service.h"
#include "support/hostile_server.h"

namespace kvx::test {
namespace {

// The unit gives a stop 30 s before SIGKILL; a stalled exchange must not use them up.
TEST_F(EnrolledServiceTest, StopsPromptlyDuringAStalledExchange) {
  HostileServer stalled("silence");
  server_url = stalled.base_url();
  auto agent = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=1000"});
  ASSERT_TRUE(eventually([&] { return stalled.requests() >= 1; })) << "no exchange started";
  const auto stop = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, kPromptStop);
}

// Answers without end on every exchange: each fails at its bound, so the service keeps running in
// a small footprint (its unit caps it at 512 MiB) instead of growing until killed.
TEST_F(EnrolledServiceTest, EndlessAnswersLeaveTheServiceRunningAndSmall) {
  HostileServer endless("endless_body");
  server_url = endless.base_url();
  auto agent = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=1000"});
  ASSERT_TRUE(eventually([&] { return endless.requests() >= 3; })) << "fewer than three exchanges";
  EXPECT_FALSE(agent->wait_for_exit(0ms));
  EXPECT_LT(peak_resident_kib_of(agent->pid()), 128u * 1024u);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);
}

// A gibibyte answering a batch fails at the delivery answer's bound: the cycle backs off, and the
// batch stays for a later one.
TEST_F(EnrolledServiceTest, AHugeTelemetryAnswerFailsAtItsBoundAndKeepsTheBatch) {
  const fs::path huge = tmp / "huge-answer";
  write_file(huge, "");
  fs::resize_file(huge, 1ull << 30);  // sparse: costs the test no disk
  backend.script("/v1/telemetry/batches", {.status = 200, .headers = {}, .body = "", .body_file = huge});
  auto agent = start({"KVX_SAMPLE_MS=200", "KVX_UPLOAD_MS=1000"});
  grant_telemetry();
  ASSERT_TRUE(eventually([&] { return !batch_posts().empty(); })) << "no batch posted";
  ASSERT_TRUE(eventually([&] {
    return read_file(root / "logs" / "uplink.log").find(" Ok(Sent(Wait(") != std::string::npos;
  })) << read_file(root / "logs" / "uplink.log");
  EXPECT_FALSE(agent->wait_for_exit(0ms));
  EXPECT_LT(peak_resident_kib_of(agent->pid()), 128u * 1024u);
  EXPECT_FALSE(pending_stems().empty());
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(10s), 0);
}

class EndlessEnrollmentTest : public ServiceTest {};

TEST_F(EndlessEnrollmentTest, AnEndlessEnrollmentAnswerStoresNothing) {
  HostileServer endless("endless_body");
  const auto run = run_program({KVX_AGENT_TEST_PATH, "enroll"}, "ABCD-EFGH-IJKL-MNOP\n",
                               environment({"KVX_CORVEL_URL=" + endless.base_url()}), true);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "enrollment failed: transport: answer larger than 147456 bytes\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(root / "device" / "device.crt"));
  EXPECT_FALSE(fs::exists(root / "device" / "device_id"));
}

}  // namespace
}  // namespace kvx::test
