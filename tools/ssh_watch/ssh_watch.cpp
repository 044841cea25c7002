// ssh_watch: bans, through ufw, the addresses that fail to log in to this
// host's OpenSSH server too often. `ssh_watch --help` says how.

#include <iostream>
#include <string>
#include <vector>

#include "ban_list.h"
#include "control.h"
#include "dry_run.h"
#include "options.h"
#include "watch.h"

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
    case ssh_watch::action::list:
      return ssh_watch::list_bans(o.db, o.ban_minutes);
    case ssh_watch::action::unban:
      return ssh_watch::unban(o.db, o.unban_address, o.ban_minutes, o.fail_minutes, o.fail_limit);
    case ssh_watch::action::dry_run:
      return ssh_watch::dry_run(o, std::cout, std::cerr);
    case ssh_watch::action::watch:
      break;
  }
  return ssh_watch::watch(o);
}
