// The status and check operations of the running service, asked over its socket.
#include <set>

#include "service_fixture.h"
#include "support/loopback_listener.h"

namespace kvx::test {
namespace {

class StatusOpsTest : public ServiceTest {};

TEST_F(StatusOpsTest, TheServiceAnswersFromItsOwnState) {
  LoopbackListener backend(8);
  auto agent = start_service(*this, {"KVX_CORVEL_URL=https://127.0.0.1:" + std::to_string(backend.port())});

  // Available once the loop's first pass has made the consent snapshot.
  ASSERT_TRUE(eventually([&] {
    const auto reply = ask_service(R"({"op":"consent_status"})");
    return reply.is_object() && reply["ok"] == true;
  }));
  const auto consent = ask_service(R"({"op":"consent_status"})");
  EXPECT_EQ(consent["state"], "disabled");
  EXPECT_EQ(consent["enrolled"], false);
  EXPECT_EQ(consent["network_probe"], false);

  EXPECT_EQ(ask_service(R"({"op":"service_status"})"),
            nlohmann::json::parse(R"j({"agent_version":"0.5.3","model_version":"none (rule-based detectors only)",)j"
                                  R"j("ok":true,"protection_level":"observe"})j"));
  EXPECT_TRUE(fs::is_directory(root / "model" / "models"));
  // What the link state reads is the delivery phase's; here only that the cell is served.
  const auto link = ask_service(R"({"op":"corvel_link"})");
  EXPECT_EQ(link["ok"], true);
  EXPECT_EQ(link["delivered"], 0);
  EXPECT_EQ(ask_service(R"({"op":"vault_status"})")["used_bytes"], 0);

  const auto load = ask_service(R"({"op":"load"})");
  EXPECT_EQ(load["ok"], true);
  EXPECT_GT(load["memory_total_mib"].get<std::uint64_t>(), 0u);

  const auto summary = ask_service(R"({"op":"flow_check"})")["summary"].get<std::string>();
  EXPECT_TRUE(summary.ends_with(" ms, 0 of 5 lost. The connection looks fine.")) << summary;
}

}  // namespace
}  // namespace kvx::test
