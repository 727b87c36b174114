#pragma once
// A software TPM of its own for one fixture: its own state folder and a port pair that it alone
// holds, ended by its pid. swtpm has no resource manager, so one TPM per fixture keeps leaked
// handles contained.
#include <string>

#include "support/temp_dir.h"

namespace kvx::test {

class Swtpm {
 public:
  // Starts swtpm and waits until it accepts connections; throws when it cannot be started.
  Swtpm();
  ~Swtpm();
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // The TCTI connection string for this TPM.
  std::string connection() const;
  // Stops the TPM without ending it (SIGSTOP): connections are accepted, nothing is answered.
  void freeze() const;

 private:
  TempDir state_;
  int pid_ = -1;
  int port_ = 0;
};

// A connection string on which no TPM answers.
std::string unreachable_tpm_connection();

}  // namespace kvx::test
