/*
 * Builds a fake proc-style tree in a temporary folder and points the platform readers for system
 * figures and processes at it, so observer tests decide every number those readers see. Tests
 * write or rewrite files with the set_ methods, hand the fixture's clock and readers to the
 * observer through sources(), and collect what it emits in a RecordingWriter, whose lines parse
 * back as JSON. The readers work from paths under dir, so the fixture must outlive any sources it
 * handed out.
 */
#pragma once
// A /proc tree the tick reads, rewritten by tests between ticks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "observe/observer.h"
#include "platform/linux/processes.h"
#include "platform/linux/system.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace kvx::test {

struct ProcFixture {
  TempDir dir;
  FakeClock clock;
  // Members initialise in declaration order and dir is declared above, so the folder exists before
  // the readers are built from its path; moving these fields above dir would break that.
  std::unique_ptr<platform::SystemInfo> system = platform::os::make_system_info(dir.path());
  std::unique_ptr<platform::ProcessTable> processes = platform::os::make_process_table(dir / "pids");

  // A process with its processor time in clock ticks and its private memory in KiB.
  void set_process(std::uint32_t pid, const std::string& name, std::uint64_t cpu_ticks, std::uint64_t private_kib) {
    const auto folder = dir / "pids" / std::to_string(pid);
    // The command name is cut to 15 characters as the kernel does, and cpu_ticks sits where the
    // stat line keeps user time, with system time 0, so the whole figure counts as user time.
    write_file(folder / "stat", std::to_string(pid) + " (" + name.substr(0, 15) + ") S 1 1 1 0 -1 4194560 0 0 0 0 " +
                                    std::to_string(cpu_ticks) + " 0 0 0 20 0 1 0 100 1000 100\n");
    write_file(folder / "status", "Name:\t" + name + "\nState:\tS (sleeping)\nRssAnon:\t" +
                                      std::to_string(private_kib) + " kB\nVmSwap:\t0 kB\n");
    std::error_code ec;
    // An earlier link is dropped first because create_symlink fails when the name already exists,
    // which lets a test call set_process twice for one pid; the error code keeps the first call,
    // with no link yet, from throwing.
    std::filesystem::remove(folder / "exe", ec);
    std::filesystem::create_symlink("/usr/bin/" + name, folder / "exe");
  }
  void remove_process(std::uint32_t pid) { std::filesystem::remove_all(dir / "pids" / std::to_string(pid)); }

  // Clock ticks as /proc/stat gives them (100 per second).
  void set_cpu(std::uint64_t user, std::uint64_t system_ticks, std::uint64_t idle) {
    // Only the aggregate cpu line carries the arguments, as user, nice 0, system and idle; the
    // cpu0 line is fixed.
    write_file(dir / "stat", "cpu  " + std::to_string(user) + " 0 " + std::to_string(system_ticks) + " " +
                                 std::to_string(idle) + " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
  }
  void set_memory(std::uint64_t total_kib, std::uint64_t available_kib, std::uint64_t commit_limit_kib = 2048,
                  std::uint64_t committed_kib = 1024, std::optional<std::uint64_t> swap_total_kib = std::nullopt) {
    // The SwapTotal line is written only when a value is given, so tests can leave it out of the
    // file entirely.
    write_file(dir / "meminfo", "MemTotal:       " + std::to_string(total_kib) + " kB\nMemFree: 1 kB\n" +
                                    "MemAvailable:   " + std::to_string(available_kib) + " kB\n" +
                                    (swap_total_kib ? "SwapTotal:      " + std::to_string(*swap_total_kib) + " kB\n" : "") +
                                    "CommitLimit:    " + std::to_string(commit_limit_kib) + " kB\n" +
                                    "Committed_AS:   " + std::to_string(committed_kib) + " kB\n");
  }
  void set_tcp(std::uint64_t out_segments, std::uint64_t retransmitted) {
    write_file(dir / "net" / "snmp",
               "Ip: Forwarding DefaultTTL\nIp: 1 64\n"
               "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets "
               "CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts InCsumErrors\n"
               "Tcp: 1 200 120000 -1 10 5 0 0 3 1000 " +
                   std::to_string(out_segments) + " " + std::to_string(retransmitted) + " 0 0 0\n");
  }

  observe::ObserverSources sources() {
    observe::ObserverSources s;
    s.clock = &clock;
    s.system = system.get();
    s.processes = processes.get();
    s.process_id = 77;
    return s;
  }
};

class RecordingWriter final : public observe::LineWriter {
 public:
  Status write(std::string_view bytes) override {
    // fail_next is never reset here, so every write fails and nothing is recorded for as long as
    // it is set.
    if (fail_next) return fail("Broken pipe (os error 32)");
    lines.emplace_back(bytes);
    return {};
  }
  // Parses the newest line; call it only after at least one write has succeeded.
  nlohmann::json last() const { return nlohmann::json::parse(lines.back()); }
  bool fail_next = false;
  std::vector<std::string> lines;
};

}  // namespace kvx::test
