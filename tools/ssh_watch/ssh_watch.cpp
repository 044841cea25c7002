// ssh_watch: bans, through the firewall, the addresses that fail to log in to
// this host's OpenSSH server too often. `ssh_watch --help` says how.

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "velkor/version.h"

#include "control.h"
#include "dry_run.h"
#include "options.h"
#include "watch.h"

// The program that ends a banned address's tracked connections; test builds
// name a fake one.
#ifndef SSH_WATCH_CONNTRACK
#define SSH_WATCH_CONNTRACK "/usr/sbin/conntrack"
#endif

int main(int argc, char** argv) {
  const ssh_watch::parse_result parsed =
      ssh_watch::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    std::cerr << "ssh_watch: " << parsed.error << "\nTry 'ssh_watch --help'." << std::endl;
    return 2;
  }
  const ssh_watch::options& o = parsed.opts;
  switch (o.what) {
    case ssh_watch::action::help:
      std::cout << ssh_watch::help_text();
      return 0;
    case ssh_watch::action::version:
      std::cout << "ssh_watch " FENDRIX_VERSION << std::endl;
      return 0;
    case ssh_watch::action::list:
      return ssh_watch::list_command(o);
    case ssh_watch::action::stats:
      return ssh_watch::stats_command(o);
    case ssh_watch::action::ban:
      if (o.address == "-") return ssh_watch::ban_stream_command(o, std::cin, false, "ssh_watch");
      return ssh_watch::ban_command(o);
    case ssh_watch::action::unban:
      return ssh_watch::unban_command(o);
    case ssh_watch::action::unban_all:
      return ssh_watch::unban_all_command(o);
    case ssh_watch::action::check:
      return ssh_watch::check_command(o);
    case ssh_watch::action::dry_run:
      return ssh_watch::dry_run(o, std::cout, std::cerr, isatty(STDIN_FILENO) == 1);
    case ssh_watch::action::watch:
      break;
  }
  return ssh_watch::watch(o, SSH_WATCH_CONNTRACK);
}
