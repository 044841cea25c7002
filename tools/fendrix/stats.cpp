// fendrix stats: the running daemon's counters, one "NAME VALUE" line each.

#include <iostream>

#include "control.h"
#include "subcommands.h"

namespace fendrix_tool {

// Asks the daemon over the socket named after the ban list and copies its answer out unchanged.
// The counters have no copy on disk to fall back on, so without a daemon the command ends with 1.
int stats_main(const std::vector<std::string>& args) {
  const arguments a = parse_arguments(args, {}, {});
  if (!a.error.empty() || !a.words.empty()) {
    std::cerr << "fendrix stats: " << (a.error.empty() ? "unexpected " + a.words[0] : a.error)
              << "\nUsage: fendrix stats [--config FILE]" << std::endl;
    return 2;
  }
  std::vector<problem> problems;
  const config c = read_config(a.config, problems);
  std::string answer;
  switch (ssh_watch::ask(c.ban_list() + ".sock", "stats", answer)) {
    case ssh_watch::ask_result::answered:
      std::cout << answer << std::flush;
      return 0;
    case ssh_watch::ask_result::no_server:
      std::cerr << "fendrix stats: no fendrix watch runs on " << c.ban_list()
                << "; its statistics live only while it runs" << std::endl;
      return 1;
    // ask() has put the reason in `answer`, which is printed after the switch.
    case ssh_watch::ask_result::failed:
      break;
  }
  std::cerr << "fendrix stats: " << answer << std::endl;
  return 1;
}

}  // namespace fendrix_tool
