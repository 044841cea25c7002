// The clocks of the ban manager: the wall clock (time()) stamps bans, and a
// monotonic clock paces the worker and tells when a ban is due, so that a
// wall clock set back or forward neither stops the worker nor ends a ban
// early.
//
// Thread safety: every function may be called from any thread at once.

#pragma once

#include <ctime>

namespace velkor::internal {

// Seconds on a clock that never goes back, from an arbitrary start.
long long monotonic_seconds();

// Replaces the monotonic clock for the whole process. For tests, which drive
// it with a virtual clock; no ban manager may exist meanwhile.
void set_monotonic_clock(long long (*clock)());

}  // namespace velkor::internal
