#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <string>

#include "platform/linux/event_log.h"
#include "platform/linux/event_records.h"
#include "platform/linux/fd.h"

namespace kvx::platform::os {
namespace {

// Crash and hang records kept between queries; the kernel's ring holds far fewer.
constexpr std::size_t kMostRecords = 1024;

// Each read of the device gives the next record, so the reader only ever reads what is new. A file
// of records has no such position and is read again from its start, records already seen being
// passed over by their sequence number.
class KmsgEventLog final : public EventLog {
 public:
  explicit KmsgEventLog(std::filesystem::path path) : path_(std::move(path)) {}

  EvtStatus query(std::uint64_t after, std::unique_ptr<EventQuery>& query) override {
    if (const auto status = read_new_records(); status.code != EvtStatus::ok) return status;
    std::vector<EventRecord> selected;
    for (const auto& record : records_) {
      if (record.record_id > after) selected.push_back(record);
    }
    query = make_record_query(std::move(selected));
    return {};
  }

 private:
  EvtStatus read_new_records() {
    if (!file_) {
      file_ = Fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (!file_) return {EvtStatus::os_error, errno};
      struct stat info {};
      regular_ = ::fstat(file_.get(), &info) == 0 && S_ISREG(info.st_mode);
    }
    if (regular_) {
      if (::lseek(file_.get(), 0, SEEK_SET) < 0) return {EvtStatus::os_error, errno};
      pending_.clear();
    }
    char chunk[8192];  // the device refuses a read smaller than one record
    for (;;) {
      const ssize_t n = ::read(file_.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EPIPE) continue;  // records were overwritten; the next read gives the oldest left
        if (errno == EAGAIN) break;
        return {EvtStatus::os_error, errno};
      }
      if (n == 0) break;
      pending_.append(chunk, static_cast<std::size_t>(n));
      take_complete_lines();
    }
    if (regular_ && !pending_.empty()) {
      take_line(pending_);  // a file's last line may lack its line feed
      pending_.clear();
    }
    return {};
  }

  void take_complete_lines() {
    std::size_t start = 0;
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
      take_line(std::string_view(pending_).substr(start, end - start));
      start = end + 1;
    }
    pending_.erase(0, start);
  }

  // Lines starting with a blank continue the record before them.
  void take_line(std::string_view line) {
    if (line.empty() || line[0] == ' ') return;
    const auto record = parse_kmsg_record(line);
    if (!record) return;
    if (last_seq_ && record->sequence <= *last_seq_) return;
    last_seq_ = record->sequence;
    // Only the kernel's own lines: what user space writes to the log carries another facility.
    if ((record->priority >> 3) != 0) return;

    const std::string text = decode_kernel_escapes(record->text);
    const auto report = read_kernel_report(text);
    if (!report) return;
    records_.push_back({record->sequence, report->hang, application_name(report->program)});
    if (records_.size() > kMostRecords) records_.pop_front();
  }

  std::filesystem::path path_;
  Fd file_;
  bool regular_ = false;
  std::string pending_;
  std::optional<std::uint64_t> last_seq_;
  std::deque<EventRecord> records_;
};

class EmptyEventLog final : public EventLog {
 public:
  EvtStatus query(std::uint64_t, std::unique_ptr<EventQuery>& query) override {
    query = make_record_query({});
    return {};
  }
};

}  // namespace

std::unique_ptr<EventLog> make_kmsg_event_log(const std::filesystem::path& path) {
  return std::make_unique<KmsgEventLog>(path);
}

std::unique_ptr<EventLog> make_empty_event_log() { return std::make_unique<EmptyEventLog>(); }

}  // namespace kvx::platform::os
