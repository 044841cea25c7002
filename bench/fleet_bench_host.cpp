// fleet_bench_host: one fleet host for the fleet benchmark, without sshd,
// banning each address that standard input names ("ban A" lines). BACKEND
// ufw or nftables: the ban manager on that firewall, joined to the fleet as
// ssh_watch joins it. BACKEND none: the fleet link alone, whose "bans" hold
// at once, to measure the fleet apart from any firewall. Prints what
// ssh_watch prints: "banned A" for its own bans, the fleet's lines for the
// others'.
//
//   fleet_bench_host ufw|nftables|none SSH_WATCH_OPTIONS... <COMMANDS

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "fendrix.h"
#include "fleet.h"
#include "fleet_link.h"
#include "options.h"

namespace {

// The link alone: a fleet ban is printed as ssh_watch prints a ban that held.
int link_only(const ssh_watch::options& o) {
  velkor::fleet::hooks h;
  h.apply = [](const std::vector<velkor::fleet::fleet_ban>& bans) {
    for (const velkor::fleet::fleet_ban& b : bans) {
      std::cout << "banned " << b.message.ip << " from " << b.message.origin << " for "
                << b.remaining << " s\n";
    }
    std::cout << std::flush;
    return std::vector<velkor::fleet::ban_result>(bans.size(), velkor::fleet::ban_result::held);
  };
  h.lift = [](const std::string&, const std::string&) {};
  h.white_listed = [](const std::string&) { return false; };
  h.say = [](const std::string& line) { std::cout << line << std::endl; };
  const velkor::fleet::settings config = ssh_watch::link_settings(o.fleet);
  std::string error;
  const auto link = velkor::fleet::link::start(config, std::move(h), error);
  if (!link) {
    std::cerr << "fleet_bench_host: " << error << std::endl;
    return 1;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("ban ", 0) != 0) continue;
    std::cout << "banned " << line.substr(4) << std::endl;
    link->publish({line.substr(4), time(nullptr), 3600, config.id, "manual"});
  }
  return 0;
}

int with_manager(const ssh_watch::options& o, velkor::firewall backend) {
  velkor::options library;
  library.backend = backend;
  std::unique_ptr<velkor::fendrix> manager;
  try {
    manager = std::make_unique<velkor::fendrix>(o.ban_minutes, o.fail_minutes, o.fail_limit, o.db,
                                                library);
  } catch (const std::exception& e) {
    std::cerr << "fleet_bench_host: " << e.what() << std::endl;
    return 1;
  }
  std::string error;
  ssh_watch::tool_counters counters;
  // nftables drops established traffic itself; ufw lets it through.
  const std::string conntrack = backend == velkor::firewall::ufw ? "/usr/sbin/conntrack" : "";
  const auto fleet =
      ssh_watch::join_fleet(o.fleet, *manager, conntrack, std::cout, counters, error);
  if (!fleet) {
    std::cerr << "fleet_bench_host: " << (error.empty() ? "no --fleet" : error) << std::endl;
    return 1;
  }
  manager->on_event(ssh_watch::fleet_listener(fleet));
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("ban ", 0) != 0) continue;
    const std::string ip = line.substr(4);
    const velkor::ban_outcome outcome = manager->ban(velkor::ban_request{ip, 3600, "manual", ""});
    std::cout << (outcome.ok() ? "banned " + outcome.ip
                               : "not banned " + ip + ": " + outcome.message)
              << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string backend = argc > 1 ? argv[1] : "";
  if (backend != "ufw" && backend != "nftables" && backend != "none") {
    std::cerr << "usage: fleet_bench_host ufw|nftables|none SSH_WATCH_OPTIONS... <COMMANDS\n";
    return 2;
  }
  const ssh_watch::parse_result parsed =
      ssh_watch::parse_options(std::vector<std::string>(argv + 2, argv + argc));
  if (!parsed.error.empty()) {
    std::cerr << "fleet_bench_host: " << parsed.error << std::endl;
    return 2;
  }
  if (backend == "none") return link_only(parsed.opts);
  return with_manager(parsed.opts,
                      backend == "ufw" ? velkor::firewall::ufw : velkor::firewall::nftables);
}
