// fendrix history: every ban of the history, with its start, end (or that
// it is active), service, reason, origin and length.

#include <iostream>

#include "console_context.h"
#include "subcommands.h"

namespace fendrix_tool {

int history_main(const std::vector<std::string>& args) {
  const arguments a = parse_arguments(args, {"--since", "--service"}, {"--json"});
  if (!a.error.empty() || !a.words.empty()) {
    std::cerr << "fendrix history: " << (a.error.empty() ? "unexpected " + a.words[0] : a.error)
              << "\nUsage: fendrix history [--since T] [--service S] [--json] [--config FILE]"
              << std::endl;
    return 2;
  }
  std::vector<problem> problems;
  const config c = read_config(a.config, problems);
  std::vector<std::string> rest;
  for (const auto& [option, value] : a.values)
    rest.insert(rest.end(), {option, value});
  if (a.flags.count("--json") != 0) rest.push_back("--json");
  return console::history_command(console_context(c), rest, std::cout, std::cerr);
}

}  // namespace fendrix_tool
