// fendrix explain A: why A is banned (its ban, the log lines that counted
// toward it, its history), or that it was never seen or is white-listed.

#include <iostream>

#include "console_context.h"
#include "subcommands.h"

namespace fendrix_tool {

int explain_main(const std::vector<std::string>& args) {
  const arguments a = parse_arguments(args, {}, {"--json"});
  if (!a.error.empty() || a.words.size() != 1) {
    std::cerr << "fendrix explain: " << (a.error.empty() ? "one address is expected" : a.error)
              << "\nUsage: fendrix explain ADDRESS [--json] [--config FILE]" << std::endl;
    return 2;
  }
  std::vector<problem> problems;
  const config c = read_config(a.config, problems);
  std::vector<std::string> rest = a.words;
  if (a.flags.count("--json") != 0) rest.push_back("--json");
  return console::explain_command(console_context(c), rest, std::cout, std::cerr);
}

}  // namespace fendrix_tool
