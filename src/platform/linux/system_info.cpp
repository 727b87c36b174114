
/*
 * Reads machine-wide processor, memory and TCP counters from text files under a proc root and
 * converts them into the SystemInfo shapes. The three paths are fixed at construction. Each
 * reading call refills one shared buffer with the whole file and scans it with the text_scan
 * helpers, so one instance must not be used from two threads at once. A file that cannot be read
 * fails with the read's errno text; a file that reads but does not parse fails with the EINVAL
 * text.
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "common/os_error.h"
#include "platform/linux/clock_ticks.h"
#include "platform/linux/fd.h"
#include "platform/linux/system.h"
#include "platform/linux/text_scan.h"

namespace kvx::platform::os {
namespace {

// Turns an errno value into the failed Result that every method here returns.
std::unexpected<std::string> errno_error(int code) { return fail(os_error_text(code)); }

class ProcSystemInfo final : public SystemInfo {
 public:
  explicit ProcSystemInfo(const std::filesystem::path& proc_root)
      : stat_path_((proc_root / "stat").string()),
        meminfo_path_((proc_root / "meminfo").string()),
        snmp_path_((proc_root / "net" / "snmp").string()) {}

  Result<ProcessorTimes> system_times() override {
    if (!read_file_into(stat_path_.c_str(), buffer_)) return errno_error(errno);
    // "cpu  user nice system idle iowait irq softirq ..." in clock ticks.
    std::string_view text(buffer_);
    if (!text.starts_with("cpu ")) return errno_error(EINVAL);
    text.remove_prefix(4);
    // Only the first seven fields are read, in file order; any later fields on the line are
    // ignored.
    std::uint64_t v[7];
    for (auto& field : v) {
      if (!next_unsigned(text, field)) return errno_error(EINVAL);
    }
    const auto [user, nice, system, idle, iowait, irq, softirq] = v;
    ProcessorTimes times;
    times.idle = ticks_.to_100ns(idle + iowait);
    // Kernel time counts idle and iowait as well, so idle is a part of kernel. Example in ticks:
    // user 100, nice 0, system 50, idle 800, iowait 20, irq 5, softirq 5 gives idle 820, kernel
    // 880 and user 100 before conversion.
    times.kernel = ticks_.to_100ns(system + irq + softirq + idle + iowait);
    times.user = ticks_.to_100ns(user + nice);
    return times;
  }

  Result<MemoryStatus> memory_status() override {
    if (!read_file_into(meminfo_path_.c_str(), buffer_)) return errno_error(errno);
    std::uint64_t total = 0, available = 0, commit_limit = 0, committed = 0;
    std::optional<std::uint64_t> swap_total;
    int found = 0;
    // Values in this file are in kB, so each matched key is scaled by 1024 into bytes.
    for_each_line(buffer_, [&](std::string_view line) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return;
      const auto key = line.substr(0, colon);
      std::string_view rest = line.substr(colon + 1);
      std::uint64_t kib = 0;
      if (key == "SwapTotal") {
        if (next_unsigned(rest, kib)) swap_total = kib;
        return;
      }
      std::uint64_t* target = key == "MemTotal"       ? &total
                              : key == "MemAvailable" ? &available
                              : key == "CommitLimit"  ? &commit_limit
                              : key == "Committed_AS" ? &committed
                                                      : nullptr;
      if (target && next_unsigned(rest, kib)) {
        *target = kib * 1024;
        ++found;
      }
    });
    // All four keys must have parsed. Total must be nonzero for the division below, and available
    // must not exceed it, or the unsigned subtraction would wrap.
    if (found != 4 || total == 0 || available > total) return errno_error(EINVAL);
    MemoryStatus status;
    // Example: total 16 GiB and available 4 GiB give (12 / 16) x 100 = 75.
    status.memory_load = static_cast<std::uint32_t>((total - available) * 100 / total);
    status.total_phys = total;
    status.avail_phys = available;
    // Committed_AS often exceeds CommitLimit here.
    status.total_page_file = std::max(commit_limit, committed);
    // Because total_page_file is the larger of the two, this never goes below zero. Example:
    // CommitLimit 10 GiB and Committed_AS 12 GiB give a total of 12 GiB and 0 available.
    status.avail_page_file = status.total_page_file - committed;
    status.swap_present = !swap_total || *swap_total != 0;  // no line: assume there is swap
    return status;
  }

  Result<TcpStatistics> tcp_statistics(AddressFamily family) override {
    // One counter set serves both families, so only IPv4 reports it.
    if (family != AddressFamily::inet) return errno_error(EAFNOSUPPORT);
    if (!read_file_into(snmp_path_.c_str(), buffer_)) return errno_error(errno);
    std::string_view header, values;
    // The first "Tcp:" line holds the field names and the second holds their values. The lambda
    // fills header first and values second; both keep the text after the prefix.
    for_each_line(buffer_, [&](std::string_view line) {
      if (!line.starts_with("Tcp:")) return;
      (header.empty() ? header : values) = line.substr(4);
    });
    std::uint64_t out_segments = 0, retransmitted = 0;
    int found = 0;
    // Names and values are consumed in step, so each name pairs with the value in its column. The
    // loop stops at the end of the shorter line.
    while (true) {
      const auto name = next_word(header);
      const auto value = next_word(values);
      if (name.empty() || value.empty()) break;
      std::uint64_t* target = name == "OutSegs" ? &out_segments : name == "RetransSegs" ? &retransmitted : nullptr;
      if (target == nullptr) continue;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), *target);
      // The whole value word must be a decimal number; a partial parse counts as malformed.
      if (ec != std::errc{} || end != value.data() + value.size()) return errno_error(EINVAL);
      ++found;
    }
    if (found != 2) return errno_error(EINVAL);
    return TcpStatistics{out_segments, static_cast<std::uint32_t>(retransmitted)};
  }

 private:
  std::string stat_path_, meminfo_path_, snmp_path_;
  ClockTicks ticks_;
  std::string buffer_;
};

}  // namespace

std::unique_ptr<SystemInfo> make_system_info(const std::filesystem::path& proc_root) {
  return std::make_unique<ProcSystemInfo>(proc_root);
}

}  // namespace kvx::platform::os
