// The outbox steps of one delivery cycle over a full outbox of 200 batch files of a typical size.
#include <benchmark/benchmark.h>

#include <string>

#include "outbox/outbox.h"
#include "support/temp_dir.h"

namespace {

using namespace kvx;

constexpr unsigned __int128 kSecond = 1'000'000'000;
constexpr std::int64_t kNow = 1'800'000'000LL * 1'000'000'000;
const std::string kRecord(420, 'r');

struct FullOutbox {
  FullOutbox() : outbox(*outbox::open_outbox(dir.path())) {
    for (unsigned i = 0; i < outbox::kMaxPendingBatches; ++i) {
      (void)outbox::write_batch_file(outbox, kRecord, static_cast<unsigned __int128>(kNow) + i * kSecond);
    }
  }
  test::TempDir dir;
  outbox::Outbox outbox;
};

// A new batch, then the trim back to 200.
void BM_WriteAndTrim(benchmark::State& state) {
  FullOutbox full;
  unsigned __int128 next = static_cast<unsigned __int128>(kNow) + 1000 * kSecond;
  for (auto _ : state) {
    if (!outbox::write_batch_file(full.outbox, kRecord, next++) || !outbox::trim_outbox(full.outbox)) {
      state.SkipWithError("write or trim failed");
    }
  }
}
BENCHMARK(BM_WriteAndTrim);

// The age check and the listing before the pending files are posted.
void BM_DropStaleAndList(benchmark::State& state) {
  FullOutbox full;
  for (auto _ : state) {
    if (!outbox::drop_stale_batches(full.outbox, kNow)) state.SkipWithError("drop failed");
    auto pending = outbox::list_pending_batches(full.outbox.folder);
    if (!pending || pending->size() != outbox::kMaxPendingBatches) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(pending);
  }
}
BENCHMARK(BM_DropStaleAndList);

}  // namespace

BENCHMARK_MAIN();
