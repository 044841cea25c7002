// fendrix version.

#include <iostream>

#include "subcommands.h"
#include "velkor/version.h"

namespace fendrix_tool {

// Prints the version built into the program; a stray word is a usage error.
int version_main(const std::vector<std::string>& args) {
  const arguments a = parse_arguments(args, {}, {});
  if (!a.error.empty() || !a.words.empty()) {
    std::cerr << "fendrix version: " << (a.error.empty() ? "unexpected " + a.words[0] : a.error)
              << "\nUsage: fendrix version" << std::endl;
    return 2;
  }
  // The two literals are joined at compile time, so FENDRIX_VERSION must be a string literal.
  std::cout << "fendrix " FENDRIX_VERSION << std::endl;
  return 0;
}

}  // namespace fendrix_tool
