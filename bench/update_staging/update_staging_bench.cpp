// A 64 MiB signed package downloaded from the local fake backend, staged, read back and its
// signature checked: the time of the whole hand-over and how far the process's peak resident set
// rises above what it held before (the package must never be held whole).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "build_settings/build_settings.h"
#include "crypto/p256.h"
#include "device_key/signer.h"
#include "integrity/file_signature.h"
#include "platform/fs.h"
#include "support/code_signing.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/fake_launcher.h"
#include "support/fake_package_database.h"
#include "support/local_client.h"
#include "support/temp_dir.h"
#include "update_staging/update_staging.h"

namespace {

using namespace kvx;
namespace fs = std::filesystem;

// 64 MiB is 67,108,864 bytes, an exact multiple of the 1 MiB piece, so the loop below writes
// exactly 64 pieces.
constexpr std::size_t kPackageBytes = 64u << 20;

// The same fixed scalar as the server-link benchmark, so signing is repeatable.
device_key::DeviceKey software_key() {
  const std::string scalar(32, '\x11');
  return device_key::DeviceKey(device_key::SoftwareDeviceKey{crypto::secret_of(scalar),
                                                             *crypto::p256::SigningKey::from_scalar(scalar)});
}

// A Debian package (one data member) written in 1 MiB pieces so the benchmark itself never holds
// the package.
void write_package(const fs::path& path) {
  auto file = platform::OutputFile::create(path);
  (void)file->write("!<arch>\n" + test::ar_member_header("data.tar.xz", kPackageBytes));
  std::string piece(1u << 20, '\0');
  for (std::size_t n = 0; n < kPackageBytes / piece.size(); ++n) {
    // Only every 4,096th byte of the reused buffer is changed, to (n + i / 4096) truncated to
    // char, so pieces differ from each other: in piece 2 the byte at 8,192 becomes 4.
    for (std::size_t i = 0; i < piece.size(); i += 4096) piece[i] = static_cast<char>(n + i / 4096);
    (void)file->write(piece);
  }
  (void)file->finish(platform::Flush::no);
  // Signed only after finish, so the signature covers the complete file.
  test::sign_files("signer", {path});
}

void BM_DownloadStageAndCheck64MiB(benchmark::State& state) {
  test::TempDir dir;
  const auto package = dir / "package.deb";
  write_package(package);
  update_staging::AcceptedRelease release{.file_name = "kvx-agent.msi", .release_channel = "stable", .size = 0,
                                          .sha256 = {}, .expires_at = 0, .version = {0, 5, 4}};
  // Size and digest come from the file on disk, so the release matches exactly what the backend
  // serves.
  const auto measured = update_staging::disk_package_files().measure(package);
  release.size = measured->size;
  release.sha256 = measured->sha256;

  test::FakeBackend backend;
  // The answer's body comes from the package file; the body string is empty.
  backend.script("/v1/devices/release/package", {.status = 200, .headers = {}, .body = "", .body_file = package});
  test::FakeClock clock;
  device_key::DeviceKeySigner signer{software_key()};
  server_link::ServerLink link{backend.base_url(), signer, "-----BEGIN CERTIFICATE-----\n", clock};
  test::FakeSleeper sleeper{clock};
  test::FakeLauncher launcher;
  test::FakePackageDatabase packages;
  // Fake launcher, package database, clock and sleeper, so staging runs without installing
  // anything or really waiting.
  update_staging::Installer installer{.files = update_staging::disk_package_files(),
                                      .signer_organization = integrity::package_signer_organization,
                                      .expected_organization = std::string(build_settings::signer_organization()),
                                      .launcher = launcher,
                                      .packages = packages,
                                      .clock = clock,
                                      .sleeper = sleeper};
  const auto updates = dir / "updates";
  const auto logs = dir / "logs";
  fs::create_directories(updates);
  fs::create_directories(logs);

  std::vector<double> seconds;
  double rise_mib = 0;
  for (auto _ : state) {
    // Both state files are cleared before timing, so every iteration starts from the same state.
    fs::remove(updates / "last_accepted");
    fs::remove(updates / "attempts");  // each run a first one, not a paced retry
    // Read before the peak is reset; the rise below is the peak minus this starting figure.
    const auto before = test::resident_kib();
    test::reset_peak_resident();
    const auto start = std::chrono::steady_clock::now();
    update_staging::install_release(updates, logs, link, release, installer);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Keeps the largest rise over all iterations, converted from KiB: a rise of 20,480 KiB reads
    // as 20 MiB.
    rise_mib = std::max(rise_mib, static_cast<double>(test::peak_resident_kib() - before) / 1024.0);
    // Success is judged only by the staged file existing; the loop still runs on after a skip.
    if (!fs::exists(updates / "pending.msi")) state.SkipWithError("the package was not staged");
  }
  std::sort(seconds.begin(), seconds.end());
  // With 5 iterations this is index 2 of the sorted times, the true median.
  state.counters["median_s"] = seconds[seconds.size() / 2];
  state.counters["peak_rss_rise_MiB"] = rise_mib;
  // Slightly above 64, as the measured size also includes the archive headers written before the
  // data.
  state.counters["package_MiB"] = static_cast<double>(release.size) / (1u << 20);
}
BENCHMARK(BM_DownloadStageAndCheck64MiB)->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
