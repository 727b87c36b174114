// The shipped-files check at service start over the two programs as the package ships them
// (stripped, then signed); bar: 20 ms.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "build_settings/build_settings.h"
#include "integrity/shipped_files.h"
#include "support/code_signing.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The copies are made once and kept in function-local statics. Both programs are copied into a
// temporary folder, stripped, then signed. The agent's path is returned, and later calls reuse the
// same folder.
const fs::path& program_folder() {
  static const kvx::test::TempDir dir;
  static const fs::path agent = [] {
    std::vector<fs::path> programs{dir / "kvx-agent", dir / "kvx-consent-helper"};
    fs::copy_file(KVX_AGENT_PATH, programs[0]);
    fs::copy_file(KVX_HELPER_PATH, programs[1]);
    for (const auto& program : programs) kvx::test::run_program({KVX_STRIP, program.string()});
    kvx::test::sign_files("signer", programs);
    return programs[0];
  }();
  return agent;
}

void BM_ShippedFilesCheck(benchmark::State& state) {
  const fs::path& agent = program_folder();
  std::uintmax_t bytes = 0;
  // `bytes` sums every entry in the folder, so it counts the two programs plus anything else
  // `sign_files` leaves there.
  for (const auto& entry : fs::directory_iterator(agent.parent_path())) bytes += entry.file_size();
  for (auto _ : state) {
    const auto checked = kvx::integrity::check_shipped_binaries(agent, kvx::build_settings::signer_organization());
    // The check returns how many programs it verified; anything other than exactly 2, or an error,
    // stops the benchmark.
    if (!checked || *checked != 2) {
      // The message is kept static so the pointer handed to `SkipWithError` stays valid after this
      // block ends.
      static std::string error;
      error = checked ? "wrong count" : checked.error();
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.counters["program_bytes"] = static_cast<double>(bytes);
  // Reporting iterations times folder bytes makes the benchmark library show a bytes-per-second
  // rate for the check.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ShippedFilesCheck)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
