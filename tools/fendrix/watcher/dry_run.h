// ssh_watch's --dry-run: reads a log and tells, line by line, what the tool
// would count, and which addresses it would ban, without a ban manager.

#pragma once

#include <cstddef>
#include <ctime>
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "options.h"

namespace ssh_watch {

// Counts failed attempts as the ban manager does: the limit'th failure of
// an address inside any span of `fail_minutes` bans it (with a limit of 0 or
// 1 the second does), and a login forgives its connection's newest attempts.
// Keeps the times of the last `fail_limit` failures per address.
// Thread safety: used by one thread at a time.
class failure_counter {
 public:
  failure_counter(unsigned fail_minutes, unsigned fail_limit);

  // Counts one failure of `ip` at `when`. True when it reaches the limit;
  // the address's record is then forgotten.
  bool fail(const std::string& ip, time_t when);

  // Forgets the newest `attempts` failures of `ip`.
  void forgive(const std::string& ip, std::size_t attempts);

 private:
  const time_t span_;
  const std::size_t limit_;
  std::map<std::string, std::deque<time_t>> times_;  // oldest first
};

// --dry-run: reads the log of `opts` and prints per evidence line
// "LINE\tADDRESS\tFORM\tnew|same" ("forgives N" for a login that forgives
// attempts), then "would ban A" for each address that would be banned,
// counting in the log's own time, then a summary: "lines: N read, E
// evidence, S skipped (...)" and "attempts A N[, F forgiven][ (white-listed)]"
// for each address met, most attempts first. Reading standard input that
// `input_is_terminal`, first says on `err` that it waits for it. Returns the
// exit status.
int dry_run(const options& opts, std::ostream& out, std::ostream& err,
            bool input_is_terminal = false);

}  // namespace ssh_watch
