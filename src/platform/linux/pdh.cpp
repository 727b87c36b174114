/*
 * Answers performance-counter queries from /proc and /sys. A query takes English counter paths
 * that match a fixed table of kinds, and each collect reads the disk totals, graphics cards and
 * thermal zones its counters need. Disk counters are rates over the span between two collects on
 * the monotonic clock, so a query's first collect gives no disk value. Card and zone counters are
 * arrays rebuilt at every collect. A counter handle is an index into the query's list of sources.
 */
#include "platform/linux/pdh.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "platform/linux/fd.h"
#include "platform/linux/system.h"
#include "platform/linux/text_scan.h"

namespace kvx::platform::os {
namespace {

namespace fs = std::filesystem;

constexpr PdhStatus kPdhInvalidHandle = 0xC0000BBC;

// The four disk sources must stay first and in this order: is_disk tests against disk_transfers,
// and disk_value indexes disk_values_ by the distance from disk_idle.
enum class Source { disk_idle, disk_latency, disk_bytes, disk_transfers, gpu_engine, gpu_memory, thermal };

struct CounterKind {
  std::string_view object, instance, counter;
  Source source;
};

// Matched without regard to case; disk counters accept only the "_Total" instance, the others only
// "*", the whole set of cards or zones.
constexpr CounterKind kKinds[] = {
    {"PhysicalDisk", "_Total", "% Idle Time", Source::disk_idle},
    {"PhysicalDisk", "_Total", "Avg. Disk sec/Transfer", Source::disk_latency},
    {"PhysicalDisk", "_Total", "Disk Bytes/sec", Source::disk_bytes},
    {"PhysicalDisk", "_Total", "Disk Transfers/sec", Source::disk_transfers},
    {"GPU Engine", "*", "Utilization Percentage", Source::gpu_engine},
    {"GPU Adapter Memory", "*", "Dedicated Usage", Source::gpu_memory},
    {"Thermal Zone Information", "*", "Temperature", Source::thermal},
};

bool is_disk(Source s) { return s <= Source::disk_transfers; }

// "\Object(Instance)\Counter" or "\Object\Counter".
struct CounterPath {
  std::string_view object, instance, counter;
};

// For example "\PhysicalDisk(_Total)\% Idle Time" yields object "PhysicalDisk", instance "_Total"
// and counter "% Idle Time"; the counter is what follows the last backslash.
bool parse_counter_path(std::string_view path, CounterPath& out) {
  if (path.size() < 2 || path[0] != '\\') return false;
  const auto last = path.rfind('\\');
  if (last == 0 || last + 1 == path.size()) return false;
  out.counter = path.substr(last + 1);
  std::string_view middle = path.substr(1, last - 1);
  out.instance = {};
  if (!middle.empty() && middle.back() == ')') {
    const auto open = middle.find('(');
    if (open == std::string_view::npos) return false;
    // The instance runs from the first '(' to the final ')', so "\A(b(c))\X" gives "b(c)"; without
    // parentheses it stays empty, which no kind accepts.
    out.instance = middle.substr(open + 1, middle.size() - open - 2);
    middle = middle.substr(0, open);
  }
  out.object = middle;
  return !out.object.empty();
}

// Entries of a folder named prefix + digits, ordered by their number.
std::vector<std::pair<std::uint64_t, std::string>> numbered_entries(const fs::path& dir, std::string_view prefix) {
  std::vector<std::pair<std::uint64_t, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // A remainder that does not parse, or that begins with '+', is not a numbered entry.
    if (const auto n = parse_unsigned(std::string_view(name).substr(prefix.size())); n && name[prefix.size()] != '+') {
      found.emplace_back(*n, name);
    }
  }
  // Sorting the pairs orders them by number, so "card10" comes after "card2"; an iteration error
  // ends the walk with what was found so far.
  std::sort(found.begin(), found.end());
  return found;
}

bool parse_signed(std::string_view text, std::int64_t& value) {
  text = trim_ascii(text);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

// A one-number sysfs attribute as an item: no item when the file does not exist, an item with a
// bad status when it can't be read or parsed.
void add_attribute_item(const fs::path& file, std::string name, double divisor, double offset, std::string& buffer,
                        std::vector<PdhCounterItem>& items) {
  // Only a missing file leaves the item out.
  if (!read_file_into(file.c_str(), buffer) && errno == ENOENT) return;
  PdhCounterItem item;
  item.name = std::move(name);
  std::int64_t value = 0;
  if (!buffer.empty() && parse_signed(buffer, value)) {
    item.value.value = static_cast<double>(value) / divisor + offset;
  } else {
    item.value.cstatus = kPdhCstatusInvalidData;
  }
  items.push_back(std::move(item));
}

struct DiskTotals {
  std::string name;
  std::uint64_t transfers = 0;    // reads + writes completed
  std::uint64_t sectors = 0;      // read + written
  std::uint64_t transfer_ms = 0;  // time spent reading + writing
  std::uint64_t io_ticks = 0;     // time the disk was busy, ms
};

struct Roots {
  fs::path diskstats, block, drm, thermal;
};

// "mmcblk<N>boot<M>" or "mmcblk<N>rpmb": the boot and replay-protected areas of eMMC storage, which
// sysfs lists beside the card's user area.
bool is_emmc_special_area(std::string_view name) {
  // For example "mmcblk0boot1" and "mmcblk0rpmb" are special areas, while "mmcblk0", "mmcblk0p1"
  // and "mmcblk0boot" are not.
  constexpr std::string_view mmc = "mmcblk";
  if (!name.starts_with(mmc)) return false;
  name.remove_prefix(mmc.size());
  const auto digits = name.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return false;
  name.remove_prefix(digits);
  if (name == "rpmb") return true;
  constexpr std::string_view boot = "boot";
  return name.starts_with(boot) && name.size() > boot.size() &&
         name.find_first_not_of("0123456789", boot.size()) == std::string_view::npos;
}

// The real disks: the /sys/block entries whose link does not point into /devices/virtual/, that have
// a medium (a non-zero size; an optical drive or card slot without one reads 0) and that are not an
// eMMC boot or RPMB area. Anything else would dilute the busy share of the disks in use.
bool real_disk_names(const fs::path& block, std::string& buffer, std::vector<std::string>& names) {
  names.clear();
  std::error_code ec;
  fs::directory_iterator it(block, ec);
  if (ec) return false;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // An entry whose link can't be read is skipped and its error cleared, so only a failure of the
    // walk itself makes the function fail.
    const auto target = fs::read_symlink(it->path(), ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (target.string().find("/devices/virtual/") != std::string::npos) continue;
    std::string name = it->path().filename().string();
    if (is_emmc_special_area(name)) continue;
    if (!read_file_into((it->path() / "size").c_str(), buffer)) continue;
    std::string_view size = buffer;
    std::uint64_t sectors = 0;
    if (!next_unsigned(size, sectors) || sectors == 0) continue;
    std::replace(name.begin(), name.end(), '!', '/');  // sysfs spells a "/" in a disk name as "!"
    names.push_back(std::move(name));
  }
  return !ec;
}

bool read_disks(const Roots& roots, std::string& buffer, std::vector<std::string>& names,
                std::vector<DiskTotals>& disks) {
  // The names are read again at every call, so a disk that appears or gets a medium is picked up
  // at the next collect.
  if (!real_disk_names(roots.block, buffer, names)) return false;
  if (!read_file_into(roots.diskstats.c_str(), buffer)) return false;
  disks.clear();
  for_each_line(buffer, [&](std::string_view line) {
    // major minor name reads merged sectors ms writes merged sectors ms in-flight io_ticks ...
    std::uint64_t major, minor;
    if (!next_unsigned(line, major) || !next_unsigned(line, minor)) return;
    const auto name = next_word(line);
    // /proc/diskstats also lists partitions; keeping only the whole disks named in /sys/block
    // stops a partition's I/O from counting twice.
    if (std::find(names.begin(), names.end(), name) == names.end()) return;
    std::uint64_t f[10];
    for (auto& field : f) {
      if (!next_unsigned(line, field)) return;
    }
    // Of the ten numbers after the name, 0 and 4 are reads and writes completed, 2 and 6 sectors,
    // 3 and 7 milliseconds spent and 9 the busy time; a line with fewer than ten is skipped.
    disks.push_back({std::string(name), f[0] + f[4], f[2] + f[6], f[3] + f[7], f[9]});
  });
  return true;
}

class SysfsQuery final : public PdhQuery {
 public:
  SysfsQuery(Roots roots, const Clock& clock) : roots_(std::move(roots)), clock_(clock) {}

  // The checks run in order: object, counter, instance, then whether the source exists on this
  // machine. The first that fails picks the status. The handle is the new entry's index, so adding
  // the same path twice gives two handles on one source.
  PdhStatus add_english_counter(std::string_view path, PdhCounter& counter) override {
    CounterPath parsed;
    if (!parse_counter_path(path, parsed)) return kPdhCstatusBadCountername;
    const CounterKind* kind = nullptr;
    bool object_known = false;
    for (const auto& k : kKinds) {
      if (!equal_ignoring_ascii_case(k.object, parsed.object)) continue;
      object_known = true;
      if (equal_ignoring_ascii_case(k.counter, parsed.counter)) kind = &k;
    }
    if (!object_known) return kPdhCstatusNoObject;
    if (kind == nullptr) return kPdhCstatusNoCounter;
    if (!equal_ignoring_ascii_case(kind->instance, parsed.instance)) return kPdhCstatusNoInstance;
    if (!object_present(kind->source)) return kPdhCstatusNoObject;
    counter = static_cast<PdhCounter>(sources_.size());
    sources_.push_back(kind->source);
    return kPdhOk;
  }

  PdhStatus collect() override {
    // Fails only with no counters or a failed disk reading; a card or zone that can't be read
    // shows up as a missing or invalid item instead.
    if (sources_.empty()) return kPdhNoData;
    const bool wants_disk = std::any_of(sources_.begin(), sources_.end(), is_disk);
    if (wants_disk && !collect_disk()) return kPdhNoData;
    if (wants(Source::gpu_engine) || wants(Source::gpu_memory)) collect_gpu();
    if (wants(Source::thermal)) collect_thermal();
    collected_ = true;
    return kPdhOk;
  }

  PdhStatus formatted_value(PdhCounter counter, PdhFormattedValue& value) override {
    // Only disk counters have a single value. Before any collect, and after the first one too
    // since a rate needs two readings, the answer is invalid data.
    if (counter >= sources_.size()) return kPdhInvalidHandle;
    const Source source = sources_[counter];
    if (!is_disk(source)) return kPdhInvalidArgument;
    if (!collected_) return kPdhInvalidData;
    value = disk_value(source);
    return value.cstatus == kPdhOk ? kPdhOk : kPdhInvalidData;
  }

  // needed tells how many items there are. A span too small for them gets more-data with count 0,
  // so the caller can grow it and ask again. A disk counter gives one "_Total" item, which carries
  // the disk status even when the call returns OK.
  PdhStatus formatted_array(PdhCounter counter, std::span<PdhCounterItem> items, std::uint32_t& needed,
                            std::uint32_t& count) override {
    count = 0;
    if (counter >= sources_.size()) return kPdhInvalidHandle;
    if (!collected_) return kPdhNoData;
    const Source source = sources_[counter];
    if (is_disk(source)) {
      needed = 1;
      if (items.empty()) return kPdhMoreData;
      items[0] = {"_Total", disk_value(source)};
      count = 1;
      return kPdhOk;
    }
    const auto& all = source == Source::gpu_engine ? gpu_engines_ : source == Source::gpu_memory ? gpu_memory_ : thermal_;
    needed = static_cast<std::uint32_t>(all.size());
    if (all.empty()) return kPdhOk;
    if (items.size() < all.size()) return kPdhMoreData;
    std::copy(all.begin(), all.end(), items.begin());
    count = needed;
    return kPdhOk;
  }

 private:
  bool wants(Source s) const { return std::find(sources_.begin(), sources_.end(), s) != sources_.end(); }

  // Disk sources need the disk reading to succeed, and its totals are thrown away; thermal needs
  // its folder; a card source needs at least one "card<N>" entry.
  bool object_present(Source source) {
    std::error_code ec;
    std::vector<DiskTotals> disks;
    if (is_disk(source)) return read_disks(roots_, buffer_, names_, disks);
    if (source == Source::thermal) return fs::is_directory(roots_.thermal, ec);
    return !numbered_entries(roots_.drm, "card").empty();
  }

  // The reading becomes the new base even when no rate came of it, so the next collect measures
  // from here.
  bool collect_disk() {
    std::vector<DiskTotals> now;
    if (!read_disks(roots_, buffer_, names_, now)) return false;
    const Instant time = clock_.monotonic();
    disk_cstatus_ = kPdhCstatusInvalidData;
    if (has_disk_base_) compute_disk_rates(now, time);
    disks_before_ = std::move(now);
    time_before_ = time;
    has_disk_base_ = true;
    return true;
  }

  void compute_disk_rates(const std::vector<DiskTotals>& now, Instant time) {
    const double seconds = std::chrono::duration<double>(time - time_before_).count();
    // A span of zero, as with two collects in the same clock tick, leaves the status invalid.
    if (!(seconds > 0)) return;
    // Only disks seen in both readings whose counters did not go back (a disk that came, went or
    // was reset between the readings has no rate).
    std::uint64_t disks = 0, transfers = 0, sectors = 0, transfer_ms = 0, io_ticks = 0;
    for (const auto& d : now) {
      const auto before = std::find_if(disks_before_.begin(), disks_before_.end(),
                                       [&](const DiskTotals& b) { return b.name == d.name; });
      if (before == disks_before_.end()) continue;
      if (d.transfers < before->transfers || d.sectors < before->sectors || d.transfer_ms < before->transfer_ms ||
          d.io_ticks < before->io_ticks) {
        continue;
      }
      ++disks;
      transfers += d.transfers - before->transfers;
      sectors += d.sectors - before->sectors;
      transfer_ms += d.transfer_ms - before->transfer_ms;
      io_ticks += d.io_ticks - before->io_ticks;
    }
    // Without a disk seen in both readings there is nothing to read, not an idle disk.
    if (disks == 0) {
      disk_cstatus_ = kPdhNoData;
      return;
    }
    // Busy time is averaged over the disks: two disks, 2 s and 1000 ms busy in all give 100 - 1000
    // / (2 * 2000) * 100 = 75 % idle. Clamping covers busy time that runs past the span measured
    // on the clock.
    const double idle =
        100.0 - static_cast<double>(io_ticks) / (seconds * 1000.0 * static_cast<double>(disks)) * 100.0;
    disk_values_[0] = std::clamp(idle, 0.0, 100.0);
    // Latency is the time per transfer in seconds, so 50 ms over 100 transfers gives 0.0005.
    // diskstats counts 512-byte sectors, hence the factor on the next line.
    disk_values_[1] = transfers == 0 ? 0.0 : static_cast<double>(transfer_ms) / static_cast<double>(transfers) / 1000.0;
    disk_values_[2] = static_cast<double>(sectors) * 512.0 / seconds;
    disk_values_[3] = static_cast<double>(transfers) / seconds;
    disk_cstatus_ = kPdhOk;
  }

  PdhFormattedValue disk_value(Source source) const {
    if (disk_cstatus_ != kPdhOk) return {disk_cstatus_, 0};
    return {kPdhOk, disk_values_[static_cast<int>(source) - static_cast<int>(Source::disk_idle)]};
  }

  // For each card, the busy share becomes an engine item named "<card>_engtype_GFX" and the used
  // video memory an item named after the card; a card without the attribute gives no item.
  void collect_gpu() {
    gpu_engines_.clear();
    gpu_memory_.clear();
    for (const auto& [n, card] : numbered_entries(roots_.drm, "card")) {
      const fs::path device = roots_.drm / card / "device";
      if (wants(Source::gpu_engine)) {
        add_attribute_item(device / "gpu_busy_percent", card + "_engtype_GFX", 1.0, 0.0, buffer_, gpu_engines_);
      }
      if (wants(Source::gpu_memory)) {
        add_attribute_item(device / "mem_info_vram_used", card, 1.0, 0.0, buffer_, gpu_memory_);
      }
    }
  }

  void collect_thermal() {
    thermal_.clear();
    // Millidegrees Celsius to kelvin.
    for (const auto& [n, zone] : numbered_entries(roots_.thermal, "thermal_zone")) {
      // A "temp" of 45000 gives 45000 / 1000 + 273.15 = 318.15 K.
      add_attribute_item(roots_.thermal / zone / "temp", zone, 1000.0, 273.15, buffer_, thermal_);
    }
  }

  const Roots roots_;
  const Clock& clock_;
  std::vector<Source> sources_;
  bool collected_ = false;

  std::string buffer_;
  std::vector<std::string> names_;
  std::vector<DiskTotals> disks_before_;
  bool has_disk_base_ = false;
  Instant time_before_{};
  PdhStatus disk_cstatus_ = kPdhCstatusInvalidData;
  double disk_values_[4] = {};

  std::vector<PdhCounterItem> gpu_engines_, gpu_memory_, thermal_;
};

class SysfsPdh final : public Pdh {
 public:
  SysfsPdh(const fs::path& proc_root, const fs::path& sys_root, const Clock& clock)
      : roots_{proc_root / "diskstats", sys_root / "block", sys_root / "class" / "drm", sys_root / "class" / "thermal"},
        clock_(clock) {}

  PdhStatus open_query(std::unique_ptr<PdhQuery>& query) override {
    query = std::make_unique<SysfsQuery>(roots_, clock_);
    return kPdhOk;
  }

 private:
  Roots roots_;
  const Clock& clock_;
};

}  // namespace

std::unique_ptr<Pdh> make_pdh(const fs::path& proc_root, const fs::path& sys_root, const Clock& clock) {
  return std::make_unique<SysfsPdh>(proc_root, sys_root, clock);
}

std::unique_ptr<Pdh> make_pdh() { return make_pdh("/proc", "/sys", real_clock()); }

}  // namespace kvx::platform::os
