#include <csignal>
#include <iostream>

#include "consent_helper.h"

int main(int argc, char** argv) {
  // A closed pipe as output is a failed write (exit code 1), not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return consent_helper::run_consent_helper(
      args,
      [clock = consent_helper::real_retry_clock()](const std::string& line) {
        return consent_helper::exchange_over_socket(consent_helper::kSocketPath, line, clock);
      },
      std::cout, std::cerr);
}
