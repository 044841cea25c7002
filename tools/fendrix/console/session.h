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

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "fendrix_types.h"

#include "evidence.h"
#include "history.h"
#include "hooks.h"
#include "settings.h"

namespace console {

std::string history_path(const std::string& state_directory);
std::string evidence_path(const std::string& state_directory);

class session {
 public:
  // Opens the history and the evidence of `state_directory`. Throws
  // std::runtime_error naming the file that cannot be read or written.
  session(const console_settings& settings, const std::string& state_directory, time_t now);

  // At the start, with the manager's bans: ends in the history the bans that
  // are gone, and records those it lacks (made before it kept one).
  void started(const std::vector<velkor::_ban>& bans, time_t now);

  // A ban or lift of the manager: recorded, and its hook queued. Refusals
  // and restorations change nothing here.
  void event(const velkor::ban_event& e, time_t now);

  // A line of `service` that counted a failure of `address`; `keep` is the
  // service's fail_limit.
  void counted(const std::string& address, const std::string& service, const std::string& line,
               std::size_t keep, time_t now);
  // A login of `address` forgave its last `count` failures.
  void forgiven(const std::string& address, std::size_t count);

  // Once a sweep: the evidence is saved, the history pruned. False with
  // `error` set when a file could not be written.
  bool sweep(time_t now, std::string& error);

  history_store& history() { return *history_; }
  const evidence_store& evidence() const { return *evidence_; }
  hook_counters hooks() const { return hooks_->counters(); }

 private:
  const console_settings settings_;
  std::unique_ptr<history_store> history_;
  std::unique_ptr<evidence_store> evidence_;
  std::unique_ptr<hook_runner> hooks_;
};

}  // namespace console
