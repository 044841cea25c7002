#include "clock.h"

#include <time.h>

#include <atomic>

namespace velkor::internal {

namespace {

// The coarse clock: whole seconds are all that is read, and it costs a few
// nanoseconds where the fine one costs tens, once per failure counted.
long long steady_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<long long>(now.tv_sec);
}

std::atomic<long long (*)()> clock_in_use{steady_seconds};

}  // namespace

long long monotonic_seconds() {
  return clock_in_use.load(std::memory_order_relaxed)();
}

void set_monotonic_clock(long long (*clock)()) {
  clock_in_use.store(clock, std::memory_order_relaxed);
}

}  // namespace velkor::internal
