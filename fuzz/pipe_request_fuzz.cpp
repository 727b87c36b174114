// Any request line, from an administrator or not, gets one well-formed reply and leaves the
// handler able to serve the next one.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/text.h"
#include "ipc/request_handler.h"
#include "platform/linux/file_tree.h"
#include "platform/linux/system.h"
#include "platform/linux/tcp_connector.h"

namespace {

using namespace kvx;

struct Harness {
  Harness() : channel(service_cells::new_service_events()) {
    char folder[] = "/tmp/kvx-fuzz-pipe-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    root = folder;
    // The status operations stay off the network and out of the computer's folders: no server,
    // nothing to scan, and a load that fails at once instead of taking 400 ms.
    ipc::StatusSources status{
        .snapshot = [] { return kvx::Result<json::Value>(fail("no snapshot")); },
        .connector = connector.get(),
        .files = files.get(),
        .clock = &platform::os::real_clock(),
        .consent_floors = nullptr,
        .server_endpoint = std::nullopt,
        .scan_places = {},
    };
    server = std::make_unique<ipc::PipeServer>(ipc::new_pipe_server(
        root, channel.sender, service_cells::new_telemetry_revoked(),
        observe::new_recent_findings(256, platform::os::real_clock(), 1), std::move(status)));
    auto& data = server->recent_findings->data;
    data.prefix = "0123456789ab";  // ids the corpus can name
    for (const char* code : {"gpu_saturated", "memory_growth", "bad code", "overheating"}) {
      observe::push_recent_finding(data, code);
    }
  }
  ~Harness() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::filesystem::path root;
  std::unique_ptr<platform::TcpConnector> connector = platform::os::make_tcp_connector(platform::os::real_clock());
  std::unique_ptr<platform::FileTree> files = platform::os::make_file_tree();
  service_cells::ServiceEventChannel channel;
  std::unique_ptr<ipc::PipeServer> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  if (size == 0) return 0;
  const bool administrator = (data[0] & 1) != 0;
  const std::string_view request(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!kvx::is_valid_utf8(request)) return 0;  // the transport answers those itself

  const kvx::ipc::Caller caller{administrator, administrator ? 0u : 1000u};
  const auto reply = kvx::ipc::handle_pipe_request(request, *harness.server, caller);
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("ok") || !parsed["ok"].is_boolean()) std::abort();
  if (!parsed["ok"].get<bool>() && (parsed.size() != 2 || !parsed["error"].is_string())) std::abort();
  if (reply.find('\n') != std::string::npos) std::abort();

  // The loop takes what was sent, so the channel does not grow across inputs.
  while (harness.channel.receiver.receive_until({}).kind == kvx::service_cells::Received::Kind::Message) {
  }
  harness.server->telemetry_revoked->store(false);
  return 0;
}
