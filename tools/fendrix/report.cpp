// fendrix report --html FILE: one self-contained page of the history.

#include <iostream>

#include "console_context.h"
#include "subcommands.h"

namespace fendrix_tool {

// Turns the arguments into one call of the console's report command, handing the path on as its
// own --html option. A usage error, a stray word or a missing --html ends with 2 before the
// configuration is read; after that, the report command's result is the exit status.
int report_main(const std::vector<std::string>& args) {
  const arguments a = parse_arguments(args, {"--html"}, {});
  if (!a.error.empty() || !a.words.empty() || a.values.count("--html") == 0) {
    std::cerr << "fendrix report: "
              << (!a.error.empty()  ? a.error
                  : a.words.empty() ? std::string("--html FILE is expected")
                                    : "unexpected " + a.words[0])
              << "\nUsage: fendrix report --html FILE [--config FILE]" << std::endl;
    return 2;
  }
  std::vector<problem> problems;
  const config c = read_config(a.config, problems);
  return console::report_command(console_context(c), {"--html", a.values.at("--html")}, std::cout,
                                 std::cerr);
}

}  // namespace fendrix_tool
