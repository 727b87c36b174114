#pragma once
// What one journal entry says about a crash or hang. Only two senders are believed: the kernel and
// systemd-coredump. Fields whose names start with "_" are set by journald itself, so a client
// cannot choose them; every other field is the sender's own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvx::platform::os {

inline constexpr std::string_view kCoredumpMessageId = "fc2e22bc6ee647b6b90729ab34a250b1";

// systemd-coredump's process name: the kernel keeps 15 bytes of "systemd-coredump".
inline constexpr std::string_view kCoredumpComm = "systemd-coredum";

struct JournalEntryFields {
  std::string transport;      // _TRANSPORT
  std::string unit;           // _SYSTEMD_UNIT, from the sender's control group
  std::string comm;           // _COMM
  std::string facility;       // SYSLOG_FACILITY, journald's own for kernel lines
  std::string message;        // MESSAGE
  std::string message_id;     // MESSAGE_ID
  std::string coredump_exe;   // COREDUMP_EXE
  std::string coredump_comm;  // COREDUMP_COMM
  std::string coredump_pid;   // COREDUMP_PID
};

struct JournalReport {
  std::string application;         // from application_name
  std::string comm;                // the process's comm, from application_name
  std::optional<std::uint64_t> pid;
  bool hang = false;
  bool core_dump = false;  // from systemd-coredump, else from the kernel
};

// A kernel crash or hang line (_TRANSPORT=kernel with the kernel's facility 0), or a core dump that
// systemd-coredump recorded: its native entry from a systemd-coredump@ service, the only senders
// in that control group. systemd-coredump drops to the crashed process's user before it writes,
// so _UID says nothing about the sender. Anything else is nothing.
std::optional<JournalReport> read_journal_entry(const JournalEntryFields& fields);

}  // namespace kvx::platform::os
