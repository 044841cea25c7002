/*
 * Keeps two counts of virtual seconds, wall and monotonic, and a list of the wake times of
 * sleeping threads, all changed under one mutex. sleep() enters its wake time and blocks on the
 * condition variable that the test's calls signal; advance() and wait_asleep() block on the same
 * variable until some wake time lies ahead. This handshake lets a test go on only once the worker
 * has settled.
 */
#include "virtual_clock.h"

#include "clock.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

std::mutex mtx;
std::condition_variable moved;  // the clock moved, or a sleeper came or went
time_t clock_now = 1'800'000'000;
// Moves with clock_now, but for step_wall(); written under mtx, read without
// it, since the library reads it for every failure it counts.
std::atomic<long long> mono_now{1'000'000};
bool skipping = false;
bool throw_next = false;
std::vector<time_t> wake_times;  // one per thread blocked in sleep()

// A thread that is due stays in the list until it runs again, so only later wake times count: with
// mono_now at 1000060, a sleeper due at 1000060 is no longer asleep.
bool someone_asleep() {
  return std::any_of(wake_times.begin(), wake_times.end(),
                     [](time_t wake) { return wake > mono_now; });
}

long long virtual_monotonic() {
  return mono_now.load();
}

const bool installed = (velkor::internal::set_monotonic_clock(virtual_monotonic), true);

}  // namespace

namespace vclock {

void set(time_t now) {
  std::lock_guard<std::mutex> lock(mtx);
  clock_now = now;
}

time_t now() {
  std::lock_guard<std::mutex> lock(mtx);
  return clock_now;
}

void advance(time_t seconds) {
  std::unique_lock<std::mutex> lock(mtx);
  clock_now += seconds;
  mono_now += seconds;
  moved.notify_all();
  moved.wait(lock, someone_asleep);
}

void step_wall(time_t seconds) {
  std::lock_guard<std::mutex> lock(mtx);
  clock_now += seconds;
}

void wait_asleep() {
  std::unique_lock<std::mutex> lock(mtx);
  moved.wait(lock, someone_asleep);
}

void skip_sleeps(bool on) {
  std::lock_guard<std::mutex> lock(mtx);
  skipping = on;
  moved.notify_all();
}

void fail_next_sleep() {
  std::lock_guard<std::mutex> lock(mtx);
  throw_next = true;
}

void stop_now::operator()(velkor::fendrix* manager) const {
  skip_sleeps(true);
  delete manager;
  skip_sleeps(false);
}

manager make_manager(unsigned ban_minutes, unsigned fail_minutes, unsigned fail_limit,
                     const std::string& db_file, const velkor::options& opts) {
  manager made(new velkor::fendrix(ban_minutes, fail_minutes, fail_limit, db_file, opts));
  wait_asleep();
  return made;
}

void wait_sleep_failed() {
  std::unique_lock<std::mutex> lock(mtx);
  moved.wait(lock, [] { return !throw_next; });
}

}  // namespace vclock

extern "C" time_t time(time_t* out) noexcept {
  std::lock_guard<std::mutex> lock(mtx);
  if (out != nullptr) *out = clock_now;
  return clock_now;
}

extern "C" unsigned int sleep(unsigned int seconds) {
  std::unique_lock<std::mutex> lock(mtx);
  // Throws before a wake time is entered, so wait_asleep() does not take this call for a sleeper.
  if (throw_next) {
    throw_next = false;
    moved.notify_all();
    throw std::runtime_error("sleep failed");
  }
  const time_t wake = static_cast<time_t>(mono_now.load()) + seconds;
  wake_times.push_back(wake);
  moved.notify_all();
  moved.wait(lock, [wake] { return skipping || mono_now >= wake; });
  // Equal wake times are interchangeable, so erasing the first match is right even when two
  // threads share one.
  wake_times.erase(std::find(wake_times.begin(), wake_times.end(), wake));
  moved.notify_all();
  return 0;
}
