// fendrix status: what the daemon does, from the running daemon through its
// control socket, or else what the configuration and the state directory's
// files tell, saying so.

#include <iostream>

#include "console_context.h"
#include "control.h"
#include "subcommands.h"

namespace fendrix_tool {

// Prints the daemon's own report when its socket answers, and otherwise builds one from the
// configuration, the definitions and the files on disk. Only a missing daemon leads to that second
// way: a failed exchange ends with 1, with the reason ask() left in `answer`.
int status_main(const std::vector<std::string>& args) {
  const arguments a = parse_arguments(args, {}, {"--json"});
  if (!a.error.empty() || !a.words.empty()) {
    std::cerr << "fendrix status: " << (a.error.empty() ? "unexpected " + a.words[0] : a.error)
              << "\nUsage: fendrix status [--json] [--config FILE]" << std::endl;
    return 2;
  }
  const bool json = a.flags.count("--json") != 0;
  std::vector<problem> problems;
  const config c = read_config(a.config, problems);
  std::string answer;
  const std::string socket = c.ban_list() + ".sock";
  // The daemon writes the report in its final form, so the choice of JSON has to travel in the
  // request.
  switch (ssh_watch::ask(socket, json ? "status-json" : "status", answer)) {
    case ssh_watch::ask_result::answered:
      std::cout << answer << std::flush;
      return 0;
    case ssh_watch::ask_result::failed:
      std::cerr << "fendrix status: " << answer << std::endl;
      return 1;
    case ssh_watch::ask_result::no_server:
      break;
  }
  const std::vector<service_definition> services = read_definitions(c, problems);
  const std::size_t white_list = white_list_entries(c, problems).size();
  console::status_report s = configured_status(c, services, white_list);
  // These texts tell a report built from files from a live one.
  s.source_note = "no daemon answers on " + socket;
  s.enforcing_detail = "not checked without the daemon";
  s.fleet.detail = "not running";
  console::fill_status_from_files(console_context(c), s);
  std::cout << (json ? console::status_json(s) : console::status_text(s)) << std::flush;
  return 0;
}

}  // namespace fendrix_tool
