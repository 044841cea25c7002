// Hooks: programs the operator names to run when an address is banned or its
// ban is lifted, e.g.
//   on_ban = ["/usr/local/bin/notify", "{address}", "{service}", "{duration}"]
//
// A hook runs without a shell: its first word is the program (an absolute
// path), each placeholder is replaced inside its own argument, and whatever
// an address, reason or service holds stays inside that one argument. It gets
// a clean environment (PATH=/usr/sbin:/usr/bin:/sbin:/bin, LC_ALL=C) plus
// FENDRIX_EVENT, FENDRIX_ADDRESS, FENDRIX_SERVICE, FENDRIX_DURATION,
// FENDRIX_DUE, FENDRIX_REASON and FENDRIX_ORIGIN, standard input and output
// on /dev/null, standard error the daemon's own. A hook that has not ended
// after its timeout is killed with its process group and counted.
//
// run() only queues: it never waits for a hook, so no ban waits for one. At
// most `max_running` hooks run at once and `max_queued` wait; past that a
// hook is dropped and counted.
//
// Thread safety: every member may be called from any thread at once.

#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace console {

// What a placeholder stands for: "address", "service", "duration" (seconds),
// "due" (ISO 8601), "reason", "origin", "event" ("ban" or "lift").
using hook_values = std::map<std::string, std::string>;

// `argv` with every "{NAME}" of `values` replaced by its value, in one pass
// (a value is never searched for placeholders itself). Unknown names stay.
std::vector<std::string> expand_hook(const std::vector<std::string>& argv,
                                     const hook_values& values);

// The problem with `argv` as a hook ("" when none): it must have a program,
// an absolute path.
std::string hook_problem(const std::vector<std::string>& argv);

struct hook_counters {
  std::uint64_t started = 0;
  std::uint64_t succeeded = 0;  // ended with status 0
  std::uint64_t failed = 0;     // ended otherwise, or could not start
  std::uint64_t timed_out = 0;  // killed after their timeout
  std::uint64_t dropped = 0;    // not run: too many waiting
};

class hook_runner {
 public:
  hook_runner(std::chrono::milliseconds timeout, std::size_t max_running = 4,
              std::size_t max_queued = 256);
  // Kills the hooks that still run and waits for them; queued ones are
  // dropped.
  ~hook_runner();

  hook_runner(const hook_runner&) = delete;
  hook_runner& operator=(const hook_runner&) = delete;

  // Queues `argv` (expanded already) with the FENDRIX_* variables of
  // `values`. Returns at once; false when it was dropped.
  bool run(std::vector<std::string> argv, const hook_values& values);

  // Waits until nothing runs or waits (for tests and for a stop), at most
  // `limit`. True when idle.
  bool wait_idle(std::chrono::milliseconds limit);

  hook_counters counters() const;

 private:
  struct job {
    std::vector<std::string> argv;
    std::vector<std::string> environment;
  };
  struct child {
    pid_t pid;
    std::chrono::steady_clock::time_point deadline;
  };

  // The supervisor thread's: it alone starts, reaps and kills hooks.
  void supervise();
  bool start(const job& j);
  void reap();
  bool stopping() const;

  const std::chrono::milliseconds timeout_;
  const std::size_t max_running_;
  const std::size_t max_queued_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;         // with mutex_
  std::condition_variable idle_;         // with mutex_
  std::deque<job> queue_;                // guarded by mutex_
  std::size_t running_ = 0;              // guarded by mutex_
  bool stopping_ = false;                // guarded by mutex_
  hook_counters counters_;               // guarded by mutex_
  std::vector<child> running_children_;  // the supervisor thread's only
  std::thread supervisor_;               // started last: it uses the rest
};

}  // namespace console
