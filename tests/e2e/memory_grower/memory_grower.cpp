// A process that grows its written heap by 64 KiB a millisecond, up to 192 MiB, then waits a minute
// to be ended. Its own footprint is a few hundred KiB, so that its growth soon outweighs it whatever
// build of the agent watches it. It runs at a real-time priority where that is allowed: on a loaded
// machine an ordinary process can stay unscheduled across several of the agent's ticks, and ticks
// without growth are no trend.
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

int main() {
  const sched_param priority{.sched_priority = 1};
  (void)sched_setscheduler(0, SCHED_FIFO, &priority);
  const timespec millisecond{0, 1'000'000};
  for (int block = 0; block < 3072; ++block) {
    void* bytes = std::malloc(64 << 10);
    if (bytes == nullptr) return 1;
    std::memset(bytes, 1, 64 << 10);
    nanosleep(&millisecond, nullptr);
  }
  sleep(60);
  return 0;
}
