// The console's part of a running daemon: it keeps the ban history and the
// evidence in the state directory and runs the hooks, fed by the daemon with
// the ban manager's events and the log lines its matcher counted.
//
// Files: STATE_DIRECTORY/history (see history.h) and
// STATE_DIRECTORY/evidence (see evidence.h).
//
// Thread safety: every member may be called from any thread at once; event()
// is quick (an append and a queued hook), so the manager's listener may call
// it with the manager's failure lock held.

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fendrix_types.h"

#include "evidence.h"
#include "history.h"
#include "hooks.h"
#include "settings.h"
#include "status.h"

namespace ssh_log {
class log_reader;
}
namespace velkor {
class fendrix;
}

namespace console {

std::string history_path(const std::string& state_directory);
std::string evidence_path(const std::string& state_directory);

class session {
 public:
  // Opens the history and the evidence of `state_directory`, and starts a
  // thread that saves the evidence a second after a ban and once a minute.
  // Throws std::runtime_error naming the file that cannot be read or written.
  session(const console_settings& settings, const std::string& state_directory, time_t now);
  // Saves the evidence, kills the hooks that still run.
  ~session();

  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // At the start, before any line: a service watched in `log`, which could
  // be opened or not, keeping `keep` lines an address (its fail_limit).
  void watch(const std::string& service, const std::string& log, bool readable, std::size_t keep);

  // A line of `service`'s log was read.
  void line_read(const std::string& service);

  // A message of sshd's log (as ssh_log::log_reader reads it: a line, or a
  // journal MESSAGE with its pid and time): the line of each new attempt is
  // kept for its address, and a login forgives. Costs one more reading of
  // the line by sshd's reader.
  void sshd_message(const std::string& text, bool from_journal, long pid, time_t when, time_t now);

  // At the start, with the manager's bans: ends in the history the bans that
  // are gone, and records those it lacks (made before it kept one).
  void started(const std::vector<velkor::_ban>& bans, time_t now);

  // A ban or lift of the manager: recorded, and its hook queued. Refusals
  // and restorations change nothing here.
  void event(const velkor::ban_event& e, time_t now);

  // A line of `service` that counted a failure of `address`.
  void counted(const std::string& address, const std::string& service, const std::string& line,
               time_t now);
  // A login of `address` forgave its last `count` failures.
  void forgiven(const std::string& address, std::size_t count);

  // Once a sweep: the evidence is saved, the history pruned. False with
  // `error` set when a file could not be written.
  bool sweep(time_t now, std::string& error);

  // The status of the running daemon: `base` holds the version, backend and
  // white list; the bans, services, offenders and hooks come from here.
  status_report status(const velkor::fendrix& manager, status_report base) const;

  history_store& history() { return *history_; }
  const evidence_store& evidence() const { return *evidence_; }
  hook_counters hooks() const { return hooks_->counters(); }

 private:
  struct tally {
    std::string log;
    bool readable = false;
    std::size_t keep = 5;
    std::atomic<std::uint64_t> lines{0}, attempts{0};
  };

  void save_loop();

  const console_settings settings_;
  std::unique_ptr<history_store> history_;
  std::unique_ptr<evidence_store> evidence_;
  std::unique_ptr<hook_runner> hooks_;
  std::map<std::string, tally> services_;      // keys set by watch() before any line
  std::unique_ptr<ssh_log::log_reader> sshd_;  // used by the sshd reader's thread only
  std::mutex save_mutex_;
  std::condition_variable save_wake_;  // with save_mutex_
  bool banned_since_save_ = false;     // guarded by save_mutex_
  bool stopping_ = false;              // guarded by save_mutex_
  std::thread saver_;                  // started last
};

}  // namespace console
