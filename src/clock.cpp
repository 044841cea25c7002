#include "clock.h"

#include <atomic>
#include <chrono>

namespace velkor::internal {

namespace {

long long steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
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
