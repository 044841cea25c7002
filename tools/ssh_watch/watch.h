// ssh_watch's main loop: log entries in, failures to the ban manager, bans
// and their outcome out.

#pragma once

#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "fendrix.h"

#include "options.h"
#include "source.h"
#include "ssh_log.h"

namespace ssh_watch {

// The white list of a run: loopback, then `opts.white_list`, then the
// address in $SSH_CLIENT, which is announced on `out` when there is one.
std::vector<std::string> white_list_of(const options& opts, std::ostream& out);

// Lifts each ban of `manager` whose address is white-listed there, and says
// so on `out`.
void lift_white_listed(velkor::fendrix& manager, std::ostream& out);

// Ends the connections the kernel tracks from `address` by running
// `conntrack -D -s ADDRESS` (no shell). True when the program ran and either
// ended some or found none; false, with `error` set, otherwise.
bool end_connections(const std::string& conntrack, const std::string& address, std::string& error);

// Turns the log into failed attempts for one ban manager.
class watcher {
 public:
  // Entries older than `fail_minutes` count for nothing. After each ban,
  // `conntrack` (a program path) ends the address's tracked connections.
  // Writes "banned A" and "not banned A: ..." lines to `out`.
  watcher(velkor::fendrix& manager, ssh_log::mode mode, unsigned fail_minutes,
          std::string conntrack, std::ostream& out);

  // Reads one entry at time `now` and reports each new failed attempt of its
  // evidence to the ban manager, unless the address is banned already.
  void handle(const log_entry& entry, time_t now);

 private:
  velkor::fendrix& manager_;
  ssh_log::log_reader reader_;
  const time_t window_;
  const std::string conntrack_;
  std::ostream& out_;
};

// Reads `source` into `w` until it ends, fails, or `stop_fd` becomes
// readable. Returns the exit status: 0, or 1 after writing why to `err`.
int run(log_source& source, watcher& w, int stop_fd, std::ostream& err);

// The tool's normal run, until SIGTERM or SIGINT. Returns the exit status.
int watch(const options& opts);

}  // namespace ssh_watch
