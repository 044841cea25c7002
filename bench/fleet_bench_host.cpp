// fleet_bench_host: one fleet host for the fleet benchmark, without sshd: the
// ban manager on BACKEND (ufw or nftables) joined to the fleet as ssh_watch
// joins it, banning each address that standard input names ("ban A" lines).
// Prints what ssh_watch prints: "banned A" for its own bans, the fleet's
// lines for the others'.
//
//   fleet_bench_host BACKEND SSH_WATCH_OPTIONS... <COMMANDS

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "fendrix.h"
#include "fleet.h"
#include "options.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: fleet_bench_host ufw|nftables SSH_WATCH_OPTIONS... <COMMANDS\n";
    return 2;
  }
  const std::string backend = argv[1];
  const ssh_watch::parse_result parsed =
      ssh_watch::parse_options(std::vector<std::string>(argv + 2, argv + argc));
  if (!parsed.error.empty()) {
    std::cerr << "fleet_bench_host: " << parsed.error << std::endl;
    return 2;
  }
  const ssh_watch::options& o = parsed.opts;
  velkor::options library;
  library.backend = backend == "ufw" ? velkor::firewall::ufw : velkor::firewall::nftables;
  std::unique_ptr<velkor::fendrix> manager;
  try {
    manager = std::make_unique<velkor::fendrix>(o.ban_minutes, o.fail_minutes, o.fail_limit, o.db,
                                                library);
  } catch (const std::exception& e) {
    std::cerr << "fleet_bench_host: " << e.what() << std::endl;
    return 1;
  }
  std::string error;
  const auto fleet = ssh_watch::join_fleet(o.fleet, *manager, std::cout, error);
  if (!fleet) {
    std::cerr << "fleet_bench_host: " << (error.empty() ? "no --fleet" : error) << std::endl;
    return 1;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("ban ", 0) != 0) continue;
    const velkor::ban_outcome outcome =
        manager->ban(velkor::ban_request{line.substr(4), 3600, "manual", ""});
    std::cout << (outcome.ok() ? "banned " + outcome.ip
                               : "not banned " + line.substr(4) + ": " + outcome.message)
              << std::endl;
  }
  return 0;
}
