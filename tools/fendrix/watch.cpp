// fendrix watch: the daemon.

#include <iostream>

#include "daemon.h"
#include "subcommands.h"

// The program that ends a banned address's tracked connections (ufw); test
// builds name a fake one.
#ifndef FENDRIX_CONNTRACK
#define FENDRIX_CONNTRACK "/usr/sbin/conntrack"
#endif

namespace fendrix_tool {

int watch_main(const std::vector<std::string>& args) {
  const arguments a = parse_arguments(args, {}, {});
  if (!a.error.empty() || !a.words.empty()) {
    std::cerr << "fendrix watch: " << (a.error.empty() ? "unexpected " + a.words[0] : a.error)
              << "\nUsage: fendrix watch [--config FILE]" << std::endl;
    return 2;
  }
  config c;
  std::vector<service_definition> services;
  if (!load(a, c, services)) return 2;
  if (services.empty()) {
    std::cerr << "fendrix watch: no service to watch" << std::endl;
    return 2;
  }
  return watch(a.config, c, services, FENDRIX_CONNTRACK);
}

}  // namespace fendrix_tool
