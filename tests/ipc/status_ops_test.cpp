// The status, check and scan operations, asked through the local socket as a client would.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "consent_store/consent_store.h"
#include "flow/system_snapshot.h"
#include "ipc/operations.h"
#include "ipc/pipe_server.h"
#include "model_store/model_store.h"
#include "pipe/pipe_transport.h"
#include "platform/linux/file_tree.h"
#include "platform/linux/local_socket.h"
#include "platform/linux/pdh.h"
#include "platform/linux/system.h"
#include "platform/linux/tcp_connector.h"
#include "support/fake_clock.h"
#include "support/fake_registry.h"
#include "support/local_client.h"
#include "support/loopback_listener.h"
#include "support/root_only.h"
#include "support/temp_dir.h"

namespace kvx::ipc {
namespace {

using consent_store::ConsentRecord;
using Json = nlohmann::json;

// The reply for an operation whose data source has nothing to give.
constexpr const char* kUnavailable = R"({"error":"unavailable","ok":false})";

// Answers every attempt from a script; counts what it was asked.
class ScriptedConnector final : public platform::TcpConnector {
 public:
  // Every name resolves to a default address, so only the scripted timings decide the outcome.
  Result<platform::SocketAddress> resolve(std::string_view, std::uint16_t) override { return platform::SocketAddress{}; }
  Result<std::chrono::nanoseconds> time_connect(const platform::SocketAddress&, std::chrono::milliseconds limit,
                                                const std::atomic<bool>*) override {
    // The limit is recorded first, so limits.size() − 1 is this attempt's index into the script.
    // script.at throws if more attempts come than were scripted.
    limits.push_back(limit);
    const auto next = script.at(limits.size() - 1);
    // An empty entry fails like a timeout, which the check counts as a lost attempt.
    if (!next) return fail("Connection timed out (os error 110)");
    return *next;
  }
  std::vector<std::optional<std::chrono::nanoseconds>> script;
  std::vector<std::chrono::milliseconds> limits;
};

// The reply's keys go into a set so the exact key list can be compared without regard to order.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// Parent folders are created, and binary mode keeps "\r\n" and raw bytes exactly as given.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

consent::ConsentState consent_state(std::string state, std::optional<std::string> policy_version,
                                    std::optional<std::string> decided_at) {
  // The last two fields appear in the consent_status reply as "updated_at" and "enrolled": true.
  return consent::ConsentState{std::move(state), std::move(policy_version), std::move(decided_at),
                               "2026-12-16T10:00:00.000Z", true};
}

class StatusOps : public ::testing::Test {
 protected:
  StatusOps()
      : channel(service_cells::new_service_events()),
        server(new_pipe_server(dir.path(), channel.sender, service_cells::new_telemetry_revoked(),
                               observe::new_recent_findings(256, clock, 1), sources())) {}

  // The server takes these sources when it is built. The snapshot lambda calls the member through
  // this, so a test can reassign snapshot later and the server uses the new one. Connector, files,
  // clock and floors are declared before server, so they already exist when this runs. With no
  // server endpoint, flow_check reports an unresolved name. The two scan places lie under the
  // temporary folder.
  StatusSources sources() {
    return StatusSources{
        .snapshot = [this] { return snapshot(); },
        .connector = connector.get(),
        .files = files.get(),
        .clock = &clock,
        .consent_floors = floors,
        .server_endpoint = std::nullopt,
        .scan_places = {{dir / "home"}, {dir / "tmp"}},
    };
  }

  void SetUp() override {
    // The socket sits under the temporary folder; ASSERT in SetUp stops the test if it cannot be
    // opened.
    auto opened = platform::os::listen_local_socket(dir / "run" / "Kestovane.sock");
    ASSERT_TRUE(opened) << opened.error();
    listener = std::move(*opened);
  }

  // One request line through the socket, served by the pipe server on a thread of its own.
  std::string ask(std::string_view request) {
    // The server thread waits for and serves exactly one client, so it must start before the
    // client connects and be joined after the reply.
    std::thread serving([&] { pipe::serve_next_client(*listener, server, *timing); });
    test::LocalClient client(dir / "run" / "Kestovane.sock");
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(std::string(request) + "\n"));
    auto reply = client.read_line();
    client.close();
    serving.join();
    // Replies end with a newline, which is stripped so they compare to the JSON text.
    if (reply.ends_with('\n')) reply.pop_back();
    return reply;
  }
  Json ask_json(std::string_view request) { return Json::parse(ask(request)); }

  // The same, from a client process running as another user.
  Json ask_json_as(uid_t user, std::string_view request) {
    // Runs the client in a process under another user id while this process serves that one
    // connection; the server sees that user as the caller.
    return Json::parse(test::exchange_as(user, dir / "run" / "Kestovane.sock", std::string(request) + "\n",
                                         [&] { pipe::serve_next_client(*listener, server, *timing); }));
  }

  void set_snapshot(consent::ConsentState telemetry, consent::ConsentState collective_learning) {
    // The lock is the same mutex the server takes to read the states.
    std::lock_guard lock(server.consent_snapshot->mutex);
    server.consent_snapshot->states = service_cells::ConsentStates{std::move(telemetry), std::move(collective_learning)};
  }
  void save_network_probe(const ConsentRecord& record) {
    // ASSERT inside a void helper stops only this helper, not the test.
    ASSERT_TRUE(consent_store::save_consent_record(server.network_probe, record));
  }

  test::TempDir dir;
  test::FakeClock clock;
  // Stores the rollback floors per scope by name; the concurrency test sets and reads the
  // "network_probe" value directly.
  std::shared_ptr<test::FakeQwordKey> floors = std::make_shared<test::FakeQwordKey>();
  std::unique_ptr<platform::TcpConnector> connector = platform::os::make_tcp_connector(platform::os::real_clock());
  std::unique_ptr<platform::FileTree> files = platform::os::make_file_tree();
  // By default the snapshot fails, so "load" is unavailable until a test installs a source.
  std::function<Result<json::Value>()> snapshot = [] { return Result<json::Value>(fail("no snapshot")); };
  std::unique_ptr<pipe::PipeTiming> timing = pipe::real_timing(platform::os::real_clock());
  service_cells::ServiceEventChannel channel;
  PipeServer server;
  // Filled in SetUp; ask and ask_json_as serve through it.
  std::unique_ptr<platform::LocalListener> listener;
};

TEST_F(StatusOps, ExactKeySets) {
  auto system = platform::os::make_system_info();
  auto pdh = platform::os::make_pdh();
  auto disks = platform::os::make_disk_space_reader();
  // Real platform readers make the load reply carry every field of a true system snapshot.
  snapshot = [&] {
    flow::SnapshotSources sources{*system, *pdh, *disks};
    return flow::system_snapshot(sources);
  };
  set_snapshot(consent_state("pending", "2.1", "2026-12-01T08:00:00.000Z"), consent_state("disabled", {}, {}));
  // An empty vault index lets vault_status answer without error.
  write_file(dir / "vault" / "index.jsonl", "");

  using Keys = std::set<std::string>;
  const std::pair<const char*, Keys> cases[] = {
      {"load",
       {"cpu_percent", "disk_busy_percent", "disk_used_percent", "memory_percent", "memory_total_mib",
        "memory_used_mib", "ok"}},
      {"consent_status",
       {"collective_learning", "decided_at", "enrolled", "network_probe", "ok", "policy_version", "state",
        "updated_at"}},
      {"service_status", {"agent_version", "model_version", "ok", "protection_level"}},
      {"flow_check", {"ok", "summary"}},
      {"corvel_link", {"delivered", "last_contact", "last_delivery", "ok", "state"}},
      {"vault_status", {"ok", "summary", "used_bytes"}},
      {"storage_scan",
       {"duplicate_bytes", "duplicate_groups", "files_scanned", "ok", "old_temp_bytes", "old_temp_files", "summary"}},
  };
  for (const auto& [op, keys] : cases) {
    // Each operation ignores the unknown "extra" field and answers with exactly the listed keys
    // and "ok": true.
    const auto reply = ask_json(std::string(R"({"op":")") + op + R"(","extra":[1]})");
    EXPECT_EQ(keys_of(reply), keys) << op;
    EXPECT_EQ(reply["ok"], true) << op;
  }
}

TEST_F(StatusOps, LoadPassesTheSnapshotOnOrIsUnavailable) {
  // A failing snapshot makes "load" unavailable rather than partly filled.
  EXPECT_EQ(ask(R"({"op":"load"})"), kUnavailable);
  snapshot = [] {
    auto value = json::Value::object();
    value.set("cpu_percent", 12.5);
    return Result<json::Value>(std::move(value));
  };
  // A successful snapshot's fields are passed through unchanged, with "ok" added.
  EXPECT_EQ(ask(R"({"op":"load"})"), R"({"cpu_percent":12.5,"ok":true})");
}

TEST_F(StatusOps, ConsentStatusBeforeTheFirstSnapshotIsUnavailable) {
  // Until the loop stores the consent states, consent_status has nothing to report.
  EXPECT_EQ(ask(R"({"op":"consent_status"})"), kUnavailable);
}

TEST_F(StatusOps, ConsentStatusReportsTheSnapshotAndARevocationAtOnce) {
  set_snapshot(consent_state("pending", "2.1", "2026-12-01T08:00:00.000Z"), consent_state("enabled", "2.1", "x"));
  // State, policy_version and decided_at come from the telemetry state, and collective_learning
  // from the other state. network_probe is false because no record is saved.
  EXPECT_EQ(ask(R"({"op":"consent_status"})"),
            R"({"collective_learning":"enabled","decided_at":"2026-12-01T08:00:00.000Z","enrolled":true,)"
            R"("network_probe":false,"ok":true,"policy_version":"2.1","state":"pending",)"
            R"("updated_at":"2026-12-16T10:00:00.000Z"})");

  // A withdrawal the loop has not stored yet: the stored decision still shows beside "disabled".
  EXPECT_EQ(ask(R"({"op":"consent","granted":false,"policy_version":"2.2"})"), R"({"ok":true})");
  // Once the revoked flag is set, state reads "disabled" at once, while the stored policy version
  // and decision time still show.
  const auto revoked = ask_json(R"({"op":"consent_status"})");
  EXPECT_EQ(revoked["state"], "disabled");
  EXPECT_EQ(revoked["policy_version"], "2.1");
  EXPECT_EQ(revoked["decided_at"], "2026-12-01T08:00:00.000Z");
  EXPECT_EQ(revoked["collective_learning"], "enabled");

  set_snapshot(consent_state("disabled", {}, {}), consent_state("disabled", {}, {}));
  // Clearing the flag lets the stored "disabled" state with no version or time show as JSON nulls.
  server.telemetry_revoked->store(false);
  const auto none = ask_json(R"({"op":"consent_status"})");
  EXPECT_TRUE(none["policy_version"].is_null());
  EXPECT_TRUE(none["decided_at"].is_null());
}

// network_probe is true only for a saved record that is granted and not waiting for
// reconfirmation. A missing file, a withdrawal and an unparsable file all give false. Each save
// uses a higher revision than the one before.
TEST_F(StatusOps, NetworkProbeIsTrueOnlyForAGrantNotAwaitingReconfirmation) {
  set_snapshot(consent_state("pending", {}, {}), consent_state("disabled", {}, {}));
  const ConsentRecord grant{true, "2.1", "2026-12-01T08:00:00.000Z", 1, false, 0, false};
  auto reconfirm = grant;
  reconfirm.needs_reconfirm = true;
  reconfirm.revision = 2;
  auto withdrawn = grant;
  withdrawn.granted = false;
  withdrawn.revision = 3;
  auto granted_again = grant;
  granted_again.revision = 4;

  EXPECT_EQ(ask_json(R"({"op":"consent_status"})")["network_probe"], false);  // no file
  save_network_probe(grant);
  EXPECT_EQ(ask_json(R"({"op":"consent_status"})")["network_probe"], true);
  save_network_probe(reconfirm);
  EXPECT_EQ(ask_json(R"({"op":"consent_status"})")["network_probe"], false);
  save_network_probe(withdrawn);
  EXPECT_EQ(ask_json(R"({"op":"consent_status"})")["network_probe"], false);
  save_network_probe(granted_again);
  EXPECT_EQ(ask_json(R"({"op":"consent_status"})")["network_probe"], true);
  write_file(server.network_probe.path, "{not json");
  EXPECT_EQ(ask_json(R"({"op":"consent_status"})")["network_probe"], false);
}

// The service thread's probe and the pipe's consent_status both find a rolled-back file and
// convert it; the file lock lets exactly one of them do so.
TEST_F(StatusOps, ConcurrentNetworkProbeConversionLeavesOneValidFile) {
  // Each round writes a record at revision 1, marked for reconfirmation, below a rollback floor of
  // 10 + 10 × round. The service thread and the pipe both load it and race to convert it. Twenty
  // rounds give the race more chances to overlap.
  set_snapshot(consent_state("pending", {}, {}), consent_state("disabled", {}, {}));
  const auto service_store =
      consent_store::make_consent_store(dir.path(), consent_store::ConsentScope::NetworkProbe, floors, clock);
  const auto log = dir / "network_probe.rollback.log";
  for (int round = 0; round < 20; ++round) {
    const std::uint64_t floor = 10 + 10 * static_cast<std::uint64_t>(round);
    floors->values["network_probe"] = floor;
    const ConsentRecord old{true, "2.1", "2026-12-01T08:00:00.000Z", 1, true, 0, false};
    write_file(service_store.path, consent_store::serialize_consent_record(old));
    // The log is removed so the line count below covers this round alone.
    std::filesystem::remove(log);

    std::thread service([&] {
      for (int i = 0; i < 5; ++i) (void)consent_store::load_consent_record(service_store);
    });
    // The pipe reports false throughout: the old record needed reconfirmation, and the converted
    // record is a withdrawal.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ask_json(R"({"op":"consent_status"})")["network_probe"], false);
    service.join();

    std::ifstream in(service_store.path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto record = consent_store::parse_consent_record(bytes);
    ASSERT_TRUE(record) << bytes;
    // Exactly one conversion happened: in round 0 the floor is 10, and the file holds revision 11,
    // withdrawn and marked for reconfirmation. The floor is raised to 11 as well.
    EXPECT_EQ(record->revision, floor + 1);
    EXPECT_FALSE(record->granted);
    EXPECT_TRUE(record->needs_reconfirm);
    EXPECT_EQ(floors->values["network_probe"], floor + 1);
    std::ifstream lines(log);
    // One log line per round shows the other loader did not convert the record a second time.
    EXPECT_EQ(std::count(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>(), '\n'), 1);
    // No temporary file is left behind by either writer.
    EXPECT_FALSE(std::filesystem::exists(dir / "network_probe.tmp"));
  }
}

TEST_F(StatusOps, ServiceStatusNamesTheActiveModelAndTheProtectionLevel) {
  // With no model state the reply names the rule-based fallback, and level 0 reads "observe".
  EXPECT_EQ(ask(R"({"op":"service_status"})"),
            R"j({"agent_version":"0.5.3","model_version":"none (rule-based detectors only)","ok":true,)j"
            R"j("protection_level":"observe"})j");
  // Answering service_status creates the model store's folder.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "model" / "models"));

  const model_store::ModelDescriptor active{"kvx-1.4.2.onnx", {1, 4, 2}, std::string(64, 'a')};
  ASSERT_TRUE(model_store::save_model_state(dir / "model", {active, std::nullopt, versions::Version{1, 4, 2}}));
  // Each numeric protection level maps to its name; the level is read under its mutex at each
  // request.
  const std::pair<std::uint8_t, const char*> levels[] = {
      {0, "observe"}, {1, "safe_automatic"}, {2, "approved_remediation"}};
  for (const auto& [level, text] : levels) {
    {
      std::lock_guard lock(server.protection_level->mutex);
      server.protection_level->level = level;
    }
    const auto reply = ask_json(R"({"op":"service_status"})");
    EXPECT_EQ(reply["model_version"], "1.4.2");
    EXPECT_EQ(reply["protection_level"], text);
  }

  // A state without an active model, and a model store whose folder cannot be made.
  ASSERT_TRUE(model_store::save_model_state(dir / "model", {std::nullopt, active, versions::Version{1, 4, 2}}));
  // A state whose active slot is empty reports the fallback, even though a descriptor is stored in
  // the other slot.
  EXPECT_EQ(ask_json(R"({"op":"service_status"})")["model_version"], "none (rule-based detectors only)");
  server.model_root = dir / "model-file";
  // With a file where the model folder should be, the store cannot be opened, and the reply still
  // succeeds with the fallback name.
  write_file(server.model_root, "");
  EXPECT_EQ(ask_json(R"({"op":"service_status"})")["model_version"], "none (rule-based detectors only)");
}

TEST_F(StatusOps, LinkStatusIsConnectingUntilTheFirstCycle) {
  // Before the first link cycle writes status, the reply shows zero deliveries, nulls and
  // "connecting".
  EXPECT_EQ(ask(R"({"op":"corvel_link"})"),
            R"({"delivered":0,"last_contact":null,"last_delivery":null,"ok":true,"state":"connecting"})");
  {
    std::lock_guard lock(server.link_status->mutex);
    // 4294967295 is the largest 32-bit unsigned value and appears unchanged in the reply.
    server.link_status->data = {"2026-12-16T10:00:00.000Z", "2026-12-16T09:00:00.000Z", "online", 4294967295u};
  }
  EXPECT_EQ(ask(R"({"op":"corvel_link"})"),
            R"({"delivered":4294967295,"last_contact":"2026-12-16T10:00:00.000Z",)"
            R"("last_delivery":"2026-12-16T09:00:00.000Z","ok":true,"state":"online"})");
}

TEST_F(StatusOps, FlowCheckAgainstLoopbackAndARefusedPort) {
  constexpr const char* kNoConnection =
      "No answer to 5 of 5 attempts. No test connection succeeded. Check the cable or Wi-Fi and the router, then "
      "run the test again.";
  // With no server endpoint configured, the check stops at name resolution.
  EXPECT_EQ(ask_json(R"({"op":"flow_check"})")["summary"], "No connection: the server name could not be resolved.");

  test::LoopbackListener listening(8);
  server.status.server_endpoint = versions::ServerEndpoint{"127.0.0.1", listening.port()};
  const auto fine = ask_json(R"({"op":"flow_check"})")["summary"].get<std::string>();
  EXPECT_TRUE(fine.starts_with("Response time ")) << fine;
  // A listening loopback port answers all five attempts.
  EXPECT_TRUE(fine.ends_with(" ms, 0 of 5 lost. The connection looks fine.")) << fine;

  test::LoopbackListener closed(1);
  server.status.server_endpoint = versions::ServerEndpoint{"127.0.0.1", closed.port()};
  // Closing the listener leaves a port that refuses every attempt, so all 5 are lost.
  closed.close();
  EXPECT_EQ(ask_json(R"({"op":"flow_check"})")["summary"], kNoConnection);
}

TEST_F(StatusOps, FlowCheckMakesFiveAttemptsOfOneSecond) {
  ScriptedConnector scripted;
  using std::chrono::milliseconds;
  // The four answers sorted are 190, 200, 210 and 260; the reported median of 210 is the third.
  // The jitter of 50 matches the mean of the gaps between successive answers: 60, 70 and 20. A
  // latency of 210 and a jitter of 50 are both high, and one attempt is lost, so all three pieces
  // of advice follow in that order.
  scripted.script = {milliseconds(200), std::nullopt, milliseconds(260), milliseconds(190), milliseconds(210)};
  server.status.connector = &scripted;
  server.status.server_endpoint = versions::ServerEndpoint{"backend.example", 443};
  EXPECT_EQ(ask_json(R"({"op":"flow_check"})")["summary"],
            "Response time 210 ms (median), jitter 50 ms, 1 of 5 lost. Latency is high. A wired connection or a "
            "router closer to this computer usually helps; if it stays high, ask the provider. Latency varies a lot. "
            "Wi-Fi interference is a common cause: try another channel, the 5 GHz band or a cable. Some test "
            "connections were lost. Check the cable and Wi-Fi signal; persistent loss is worth reporting to the "
            "provider.");
  // Every attempt gets a one-second limit.
  EXPECT_EQ(scripted.limits, std::vector<milliseconds>(5, milliseconds(1000)));
}

TEST(FlowCheckSummary, AdviceByCondition) {
  const auto ms = [](double value) {
    // Builds an answer of the given milliseconds; a default-constructed outcome counts as lost.
    return flow::ProbeOutcome(Duration::from_nanoseconds(std::chrono::nanoseconds(static_cast<long>(value * 1e6))));
  };
  const flow::ProbeOutcome lost;
  struct Case {
    std::vector<flow::ProbeOutcome> outcomes;
    std::string summary;
  };
  // 12.5 ms prints as 12 and 149.9 ms as 150. The 149.9 case is still "fine", so the 150 ms
  // threshold is compared before rounding. A steady 150 counts as high. Alternating 10 and 40
  // gives a jitter of 30, which already counts as varying a lot.
  const Case cases[] = {
      {{ms(12.5), ms(12.5), ms(12.5), ms(12.5), ms(12.5)},
       "Response time 12 ms (median), jitter 0 ms, 0 of 5 lost. The connection looks fine."},
      {{ms(149.9), ms(149.9), ms(149.9), ms(149.9), ms(149.9)},
       "Response time 150 ms (median), jitter 0 ms, 0 of 5 lost. The connection looks fine."},
      {{ms(150), ms(150), ms(150), ms(150), ms(150)},
       "Response time 150 ms (median), jitter 0 ms, 0 of 5 lost. Latency is high. A wired connection or a router "
       "closer to this computer usually helps; if it stays high, ask the provider."},
      {{ms(10), ms(40), ms(10), ms(40), ms(10)},
       "Response time 10 ms (median), jitter 30 ms, 0 of 5 lost. Latency varies a lot. Wi-Fi interference is a "
       "common cause: try another channel, the 5 GHz band or a cable."},
      {{ms(10), ms(10), ms(10), ms(10), lost},
       "Response time 10 ms (median), jitter 0 ms, 1 of 5 lost. Some test connections were lost. Check the cable "
       "and Wi-Fi signal; persistent loss is worth reporting to the provider."},
  };
  for (const auto& c : cases) EXPECT_EQ(flow_check_summary(c.outcomes), c.summary);
}

TEST_F(StatusOps, VaultStatusWithoutAnIndexCreatesNothing) {
  // Without an index the reply reports nothing saved and creates no vault folder.
  EXPECT_EQ(ask(R"({"op":"vault_status"})"),
            R"({"ok":true,"summary":"No saved versions yet: no folders are protected by Vault.","used_bytes":0})");
  EXPECT_FALSE(std::filesystem::exists(dir / "vault"));
}

TEST_F(StatusOps, VaultStatusCountsEachDigestOnce) {
  // b ends in an upper-case hex digit and is accepted; short_digest has only 63 characters and is
  // rejected.
  const std::string a(64, 'a'), b = std::string(63, 'b') + "B", short_digest(63, 'c');
  write_file(dir / "vault" / "index.jsonl",
             R"({"seq":1,"path":"C:/a.txt","sha256":")" + a + R"(","size":1048576})" "\n"
             R"({"seq":2,"path":"C:/b.txt","sha256":")" + b + R"(","size":524288})" "\r\n"
             // the same digest again, and lines that break a rule
             R"({"seq":3,"path":"C:/a2.txt","sha256":")" + a + R"(","size":9999})" "\n"
             R"({"seq":4,"path":"C:/c.txt","sha256":")" + short_digest + R"(","size":7})" "\n"
             R"({"seq":5,"path":"C:/d.txt","sha256":")" + std::string(63, 'd') + "g" + R"(","size":7})" "\n"
             R"({"seq":-6,"path":"C:/e.txt","sha256":")" + std::string(64, 'e') + R"(","size":7})" "\n"
             R"({"seq":7,"path":"C:/f.txt","sha256":")" + std::string(64, 'f') + R"(","size":7.0})" "\n"
             R"({"seq":8,"path":1,"sha256":")" + std::string(64, '1') + R"(","size":7})" "\n"
             R"({"seq":9,"path":"C:/g.txt","sha256":")" + std::string(64, '2') + R"(","size":-7})" "\n"
             "not json\n"
             R"([1,2])" "\n"
             "\n"
             R"({"seq":10,"path":"C:/h.txt","sha256":")" + std::string(64, '3') + R"(","size":0})");
  // Only a and b count: 1048576 + 524288 = 1572864 bytes, or 1.5 in units of 1048576. The repeat
  // of a counts once, at its first size. Lines are skipped for a short or non-hex digest, a
  // negative seq, a non-integer or negative size, a non-string path, text that is not JSON, an
  // array, or a blank line. The last line, with no newline and size 0, adds nothing.
  EXPECT_EQ(ask(R"({"op":"vault_status"})"),
            R"({"ok":true,"summary":"Saved versions use 1.5 MB on this PC.","used_bytes":1572864})");
  // Answering from an index creates the blobs folder.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "vault" / "blobs"));
}

TEST_F(StatusOps, VaultStatusTreatsAnUnreadableIndexAsEmpty) {
  // A well-formed line, and bytes that are not UTF-8 on a line of their own.
  write_file(dir / "vault" / "index.jsonl",
             R"({"seq":1,"path":"C:/a.txt","sha256":")" + std::string(64, 'a') + R"(","size":5})" "\n\xff\n");
  // One line that is not UTF-8 makes the whole index count as empty, even the valid line before
  // it.
  EXPECT_EQ(ask(R"({"op":"vault_status"})"),
            R"({"ok":true,"summary":"Saved versions use 0.0 MB on this PC.","used_bytes":0})");
}

TEST_F(StatusOps, VaultStatusFailsWhenItsBlobsFolderCannotBeMade) {
  write_file(dir / "vault" / "index.jsonl", "");
  write_file(dir / "vault" / "blobs", "a file in the way");
  // A file where the blobs folder should go makes the operation fail with storage_unavailable
  // rather than report zero.
  EXPECT_EQ(ask(R"({"op":"vault_status"})"), R"({"error":"storage_unavailable","ok":false})");
}

TEST_F(StatusOps, StorageScanAnswersWithTheScanReport) {
  const std::string content(1048576, 'x');
  write_file(dir / "home" / "ana" / "a.bin", content);
  write_file(dir / "home" / "ben" / "a.bin", content);
  const auto reply = ask_json(R"({"op":"storage_scan"})");
  // Two identical 1 MiB files in different homes form one group; the bytes beyond the first copy
  // are counted as duplicate.
  EXPECT_EQ(reply["files_scanned"], 2);
  EXPECT_EQ(reply["duplicate_groups"], 1);
  EXPECT_EQ(reply["duplicate_bytes"], 1048576);
  EXPECT_EQ(reply["ok"], true);
}

// Once the service is stopping, a scan gives up and its client is told so, not given the part seen.
TEST_F(StatusOps, StorageScanOnceTheServiceStopsIsUnavailable) {
  write_file(dir / "home" / "ana" / "a.bin", "content");
  std::atomic<bool> stopping = false;
  // The scan reads the stop flag through this pointer while it runs.
  server.status.stopping = &stopping;
  // While the flag is false the scan completes normally.
  EXPECT_EQ(ask_json(R"({"op":"storage_scan"})")["files_scanned"], 1);
  stopping = true;
  // Once the flag is set the reply is unavailable, not a partial count.
  EXPECT_EQ(ask(R"({"op":"storage_scan"})"), R"({"error":"unavailable","ok":false})");
}

// A user other than root is told only about their own files: another user's copy makes no
// duplicate, and another user's files are neither counted nor opened.
TEST_F(StatusOps, StorageScanForAUserCountsOnlyTheirOwnFiles) {
  // Skipped unless the test runs as root, which chown and connecting as another user require.
  KVX_ROOT_ONLY("needs root to connect as another user");
  constexpr uid_t kAna = 1234;
  constexpr uid_t kBen = 2345;
  const std::string content(1048576, 'x');
  write_file(dir / "home" / "ana" / "a.bin", content);
  write_file(dir / "home" / "ben" / "private" / "copy.bin", content);
  write_file(dir / "home" / "ben" / "private" / "other.bin", content);
  for (const char* path : {"home/ana", "home/ana/a.bin"}) ASSERT_EQ(::chown((dir / path).c_str(), kAna, kAna), 0);
  for (const char* path : {"home/ben", "home/ben/private", "home/ben/private/copy.bin", "home/ben/private/other.bin"}) {
    ASSERT_EQ(::chown((dir / path).c_str(), kBen, kBen), 0);
  }
  // Mode 0700 on ben's private folder keeps other users from listing it.
  std::filesystem::permissions(dir / "home" / "ben" / "private", std::filesystem::perms::owner_all);

  const auto anas = ask_json_as(kAna, R"({"op":"storage_scan"})");
  // Ana sees only her own file, so the identical copy in ben's folder makes no duplicate.
  EXPECT_EQ(anas["files_scanned"], 1);
  EXPECT_EQ(anas["duplicate_groups"], 0);
  EXPECT_EQ(anas["ok"], true);
  const auto bens = ask_json_as(kBen, R"({"op":"storage_scan"})");
  // Ben's two identical files make one group of his own.
  EXPECT_EQ(bens["files_scanned"], 2);
  EXPECT_EQ(bens["duplicate_groups"], 1);
  const auto roots = ask_json(R"({"op":"storage_scan"})");
  EXPECT_EQ(roots["files_scanned"], 3);
  EXPECT_EQ(roots["duplicate_groups"], 1);
  // The test process runs as root and sees all three identical files: one group with 2 × 1048576
  // bytes beyond the first copy.
  EXPECT_EQ(roots["duplicate_bytes"], 2 * 1048576);
  // A caller whose user could not be established owns nothing.
  const auto unknown = storage_scan_op(server, Caller{false, std::nullopt});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(Json::parse(unknown->dump())["files_scanned"], 0);
}

}  // namespace
}  // namespace kvx::ipc
