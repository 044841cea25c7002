// The console's commands as the fendrix command runs them: history, explain,
// report and status, from the state directory's files. Each writes its
// answer to `out` and its complaints to `err`, and returns the exit status
// (0 done, 1 failed, 2 a bad argument).

#pragma once

#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "status.h"

namespace console {

// What the commands need of the configuration and the host.
struct command_context {
  std::string state_directory;
  std::string version;
  std::string host;
  time_t now = 0;
  time_t remember_seconds = 30 * 24 * 3600;  // how far back a ban counts for growth
  unsigned ipv6_prefix = 64;                 // an IPv6 address is banned as its /P network
  // Whether an address is white-listed by the configuration; none: never.
  std::function<bool(const std::string&)> white_listed;
};

// "history [--since T] [--service S] [--json]": T is an ISO 8601 time with
// a zone, a date, or a span back from now ("24h", "7d", "30m").
int history_command(const command_context& c, const std::vector<std::string>& args,
                    std::ostream& out, std::ostream& err);

// "explain A [--json]". An IPv6 address's ban and history are its
// /ipv6_prefix network's; its lines are its own.
int explain_command(const command_context& c, const std::vector<std::string>& args,
                    std::ostream& out, std::ostream& err);

// "report --html FILE" ("-" for standard output).
int report_command(const command_context& c, const std::vector<std::string>& args,
                   std::ostream& out, std::ostream& err);

// The part of a status the files tell: bans from the history (active ones
// not yet due count as enforced: no daemon says otherwise) and the top
// offenders; `s` holds what the configuration told.
void fill_status_from_files(const command_context& c, status_report& s);

// Whether the log `log` ("journal:UNIT", "journal", "-" or a path) can be
// read by this process now.
bool log_readable(const std::string& log);

}  // namespace console
