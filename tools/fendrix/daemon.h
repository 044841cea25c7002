// `fendrix watch`: one ban manager for the host, a reader thread per log,
// each message matched against the patterns of every service that reads that
// log (sshd's lines through its own reader), failures counted per service,
// bans told as audit lines on standard output; the control socket for list,
// ban and unban; SIGHUP reloads, SIGTERM and SIGINT stop.

#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "config.h"
#include "watch.h"

namespace console {
class session;
}

namespace fendrix_tool {

// Counts one message of a service's log: the failures that `m` finds in it,
// each counted for its service with `manager` (`names` are the services in
// `m`'s order, `counters` count them), and at the limit a ban request
// (reason "failures") queued on `bans`, which bans it with the others of
// its batch and tells what came of it; a line that tells of several
// failures (<COUNT>) counts each, each counted line kept by `console` when
// given. A journal entry (`executable` its _EXE, else null) counts only for
// the services whose `executables` (in `m`'s order; empty for any program)
// name its program.
void count_message(std::string_view message, const class matcher& m,
                   const std::vector<std::string>& names,
                   const std::vector<std::vector<std::string>>& executables,
                   const std::string* executable, velkor::fendrix& manager,
                   ssh_watch::tool_counters& counters, ssh_watch::ban_batch& bans,
                   console::session* console = nullptr);

// The manager options and ban list of `c`.
velkor::options manager_options(const config& c);

// Runs the daemon on the configuration `c` and its `services`, until the
// logs end (standard input) or a signal stops it. Returns the exit status.
int watch(const std::string& config_file, const config& c,
          const std::vector<service_definition>& services, const std::string& conntrack);

}  // namespace fendrix_tool
