/*
 * Checks the service's sandbox from outside with Container::shell and gtest assertions. The TPM
 * pair is used in order: place_tpm_stand_in before a start of the service, tpm_stand_in_written
 * afterwards, which also removes the file so a later start finds none.
 */
#include "sandbox_checks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kvx::test {
namespace {

constexpr const char* kTpm = "/dev/tpmrm0";

}  // namespace

void service_cannot_override_file_modes(const Container& container) {
  // CapEff and CapBnd in hex; CAP_DAC_OVERRIDE is bit 1.
  const auto caps = container.shell(
      "pid=$(systemctl show -P MainPID kestovane.service) && grep -E '^Cap(Eff|Bnd):' /proc/$pid/status");
  ASSERT_EQ(caps.exit_code, 0) << caps.out;
  for (const char* set : {"CapEff:", "CapBnd:"}) {
    const auto at = caps.out.find(set);
    ASSERT_NE(at, std::string::npos) << caps.out;
    // stoull skips the blanks after the label and stops at the newline; for
    // "CapEff:\t0000000000000004" the mask is 4, and 4 & 2 is 0, so the bit is clear.
    const auto mask = std::stoull(caps.out.substr(at + std::string(set).size()), nullptr, 16);
    EXPECT_EQ(mask & (1ULL << 1), 0u) << set << " holds CAP_DAC_OVERRIDE:\n" << caps.out;
  }
}

void user_scan_counts_their_files(const Container& container) {
  // nobody, whose home is elsewhere: a folder of /home only they can read, with nothing else of theirs.
  const auto made = container.shell(
      "install -d -o nobody -g nogroup -m 0700 /home/scanned && "
      "runuser -u nobody -- sh -c 'umask 077 && head -c 1048576 /dev/urandom > /home/scanned/a && "
      "cp /home/scanned/a /home/scanned/b' 2>&1");
  ASSERT_EQ(made.exit_code, 0) << made.out;
  // Run as nobody, so the service answers for that user; the client reads a single reply line.
  const auto asked = container.shell(
      "runuser -u nobody -- python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.settimeout(60); "
      "s.connect(\"/run/kestovane/Kestovane.sock\"); s.sendall(b\"{\\\"op\\\":\\\"storage_scan\\\"}\\n\"); "
      "print(s.makefile().readline())' 2>&1");
  ASSERT_EQ(asked.exit_code, 0) << asked.out;
  // Parsing without exceptions turns bad output into a discarded value, which is_object rejects,
  // so the assertion prints the raw text.
  const auto reply = nlohmann::json::parse(asked.out, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << asked.out;
  EXPECT_EQ(reply.value("ok", false), true) << asked.out;
  EXPECT_EQ(reply.value("files_scanned", 0), 2) << asked.out;
  EXPECT_EQ(reply.value("duplicate_groups", 0), 1) << asked.out;
  EXPECT_EQ(reply.value("duplicate_bytes", 0), 1048576) << asked.out;
  std::printf("storage scan as a user: %s\n", reply.value("summary", "").c_str());
  EXPECT_EQ(container.shell("rm -r /home/scanned").exit_code, 0);
}

void place_tpm_stand_in(const Container& container) {
  // getent fails the chain when the group tss is absent; ": >" makes the empty file.
  const auto placed = container.shell(std::string("getent group tss && : > ") + kTpm + " && chown tss:tss " + kTpm +
                                      " && chmod 0660 " + kTpm + " 2>&1");
  ASSERT_EQ(placed.exit_code, 0) << placed.out;
}

bool tpm_stand_in_written(const Container& container) {
  // rm runs only when stat succeeded. An empty result means the file was gone, and "0\n" means
  // nothing was written; both count as not written.
  const auto size = container.shell(std::string("stat -c %s ") + kTpm + " && rm " + kTpm).out;
  return size != "0\n" && !size.empty();
}

}  // namespace kvx::test
