// A process that grows its written heap by 64 KiB a millisecond, up to 192 MiB, then waits a minute
// to be ended. It grows in steps of 8 KiB, so that ticks at a zero interval, which on a quiet machine
// take less than a millisecond, still see it rise from one tick to the next. Its own footprint is a few hundred KiB, so that its growth soon outweighs it whatever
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
  const timespec step{0, 125'000};
  for (int block = 0; block < 24576; ++block) {
    void* bytes = std::malloc(8 << 10);
    if (bytes == nullptr) return 1;
    std::memset(bytes, 1, 8 << 10);
    nanosleep(&step, nullptr);
  }
  sleep(60);
  return 0;
}
