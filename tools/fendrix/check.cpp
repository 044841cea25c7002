// fendrix check: the configuration, its drop-ins and every enabled definition,
// each problem told as "FILE:LINE: problem".

#include <iostream>
#include <map>

#include "matcher.h"
#include "settings.h"
#include "subcommands.h"

namespace fendrix_tool {

int check_main(const std::vector<std::string>& args) {
  const arguments a = parse_arguments(args, {}, {});
  if (!a.error.empty() || !a.words.empty()) {
    std::cerr << "fendrix check: " << (a.error.empty() ? "unexpected " + a.words[0] : a.error)
              << "\nUsage: fendrix check [--config FILE]" << std::endl;
    return 2;
  }
  std::vector<problem> problems;
  const config c = read_config(a.config, problems);
  const std::vector<service_definition> services = read_definitions(c, problems);
  white_list_entries(c, problems);
  // The patterns of the services that share a log are compiled as the daemon
  // compiles them: together.
  std::map<std::string, matcher> by_log;
  std::map<std::string, const service_definition*> first_of_log;
  for (const service_definition& d : services) {
    first_of_log.emplace(d.log.value, &d);
    if (!d.built_in()) by_log[d.log.value].add(d, problems);
  }
  for (auto& [log, m] : by_log) {
    std::string error;
    if (!m.compile(error)) problems.push_back({first_of_log[log]->log.at, error});
  }
  sort_problems(problems);
  for (const problem& p : problems)
    std::cerr << to_text(p) << std::endl;
  // The console's keys (hooks, the history's bound), told after the rest.
  std::vector<std::string> console_problems;
  console::read_console_settings(a.config, console_problems);
  for (const std::string& p : console_problems)
    std::cerr << p << std::endl;
  return problems.empty() && console_problems.empty() ? 0 : 2;
}

}  // namespace fendrix_tool
