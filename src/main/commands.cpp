#include "main/commands.h"

#include <cstdio>
#include <string_view>

namespace kvx::main_cmd {
namespace {

constexpr std::string_view kUsage =
    "usage: kvx-agent console [samples] [interval_ms] | kvx-agent service | kvx-agent enroll | kvx-agent forget-device\n";

int usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

}  // namespace

int run_program(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  (void)command;
  return usage();
}

}  // namespace kvx::main_cmd
