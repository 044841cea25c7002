// fleet_bench_host: one fleet host for the fleet benchmark, without sshd,
// banning each address that standard input names ("ban A" lines, or "ban A
// SECONDS" for a ban of other than an hour). BACKEND
// ufw or nftables: the ban manager on that firewall, joined to the fleet as
// ssh_watch joins it. BACKEND none: the fleet link alone, whose "bans" hold
// at once, to measure the fleet apart from any firewall. Prints what
// ssh_watch prints: "banned A" for its own bans, the fleet's lines for the
// others', each line in one write (the threads print at once). The lines
// already waiting on standard input are banned in one batch, as a storm of
// log lines is.
//
//   fleet_bench_host ufw|nftables|none SSH_WATCH_OPTIONS... <COMMANDS

#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "fendrix.h"
#include "fleet.h"
#include "fleet_link.h"
#include "options.h"

namespace {

void print(const std::string& line) {
  std::cout << (line + "\n") << std::flush;
}

struct wanted {
  std::string ip;
  time_t seconds = 3600;
};

// The bans of the next read of standard input: what is there, waiting for
// some when nothing is; empty at its end.
std::vector<wanted> next_bans() {
  static std::string rest;  // a line not yet whole
  std::vector<wanted> ips;
  char buffer[65536];
  while (ips.empty()) {
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) return ips;
    rest.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = rest.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = rest.substr(start, end - start);
      if (line.rfind("ban ", 0) != 0) continue;
      const std::size_t space = line.find(' ', 4);
      const std::string seconds = space == std::string::npos ? "" : line.substr(space + 1);
      ips.push_back({line.substr(4, space - 4), seconds.empty() ? 3600 : std::stol(seconds)});
    }
    rest.erase(0, start);
  }
  return ips;
}

// The link alone: a fleet ban is printed as ssh_watch prints a ban that held.
int link_only(const ssh_watch::options& o) {
  velkor::fleet::hooks h;
  h.apply = [](const std::vector<velkor::fleet::fleet_ban>& bans) {
    std::string lines;
    for (const velkor::fleet::fleet_ban& b : bans) {
      lines += "banned " + b.message.ip + " from " + b.message.origin + " for " +
               std::to_string(b.remaining) + " s\n";
    }
    std::cout << lines << std::flush;
    return std::vector<velkor::fleet::ban_result>(bans.size(), velkor::fleet::ban_result::held);
  };
  h.lift = [](const std::string&, const std::string&) {};
  h.white_listed = [](const std::string&) { return false; };
  h.say = print;
  const velkor::fleet::settings config = ssh_watch::link_settings(o.fleet);
  std::string error;
  const auto link = velkor::fleet::link::start(config, std::move(h), error);
  if (!link) {
    std::cerr << "fleet_bench_host: " << error << std::endl;
    return 1;
  }
  for (std::vector<wanted> ips = next_bans(); !ips.empty(); ips = next_bans()) {
    for (const wanted& w : ips) {
      print("banned " + w.ip);
      link->publish({w.ip, time(nullptr), w.seconds, config.id, "manual"});
    }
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
  for (std::vector<wanted> ips = next_bans(); !ips.empty(); ips = next_bans()) {
    std::vector<velkor::ban_request> requests;
    for (const wanted& w : ips)
      requests.push_back({w.ip, w.seconds, "manual", ""});
    const std::vector<velkor::ban_outcome> outcomes = manager->ban(requests);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      print(outcomes[i].ok() ? "banned " + outcomes[i].ip
                             : "not banned " + ips[i].ip + ": " + outcomes[i].message);
    }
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
