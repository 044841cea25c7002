// A virtual clock for test binaries: linking virtual_clock.cpp replaces the C
// library's time() and sleep() for the whole binary, so a test decides when
// the expiry worker wakes and knows what each sweep did.
//
// time() returns the virtual second. sleep(n) blocks until the clock has moved
// n seconds on, or returns at once while sleeps are skipped.

#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "fendrix.h"

namespace vclock {

// The virtual second that time() returns. Set it only while no worker runs.
void set(time_t now);
time_t now();

// Moves the clock `seconds` on, then waits until the worker has done all that
// this causes and is blocked in a sleep that the new time does not end.
void advance(time_t seconds);

// Moves the wall clock (time()) alone `seconds` on, or back when negative, as
// an operator or NTP stepping the clock does; the monotonic clock and every
// sleep stay where they are.
void step_wall(time_t seconds);

// Waits until a thread is blocked in a sleep that the present time does not
// end: after construction, the worker has entered its first pause.
void wait_asleep();

// While on, sleep() returns at once and the clock stands still: a worker that
// is being stopped ends its pause and runs its last sweep at the present
// second, and a running one waits for nothing.
void skip_sleeps(bool on);

// Makes the next sleep() throw std::runtime_error instead of sleeping.
void fail_next_sleep();
// Waits until that sleep() has thrown.
void wait_sleep_failed();

// Destroys a ban manager with sleeps skipped, so that the worker's last step
// and sweep need nobody to move time.
struct stop_now {
  void operator()(velkor::fendrix* manager) const;
};
using manager = std::unique_ptr<velkor::fendrix, stop_now>;

// Builds a ban manager and waits until its worker sleeps in its first pause.
manager make_manager(unsigned ban_minutes, unsigned fail_minutes, unsigned fail_limit,
                     const std::string& db_file, const velkor::options& opts = {});

}  // namespace vclock
