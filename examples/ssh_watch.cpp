// Reads an sshd log on standard input and bans the addresses that fail to log
// in too often; the addresses named on the command line are never banned.
//
//   journalctl -f -u ssh -o cat | ssh_watch [--db FILE] [ADDRESS...]
//
// A ban lasts 60 minutes; 5 failures inside 10 minutes ban an address.

#include <velkor/exec.h>
#include <velkor/fendrix.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "ssh_log.h"

namespace {

std::size_t bans_of(const velkor::fendrix& manager, const std::string& ip) {
  const std::vector<velkor::_ban> bans = manager.bans();
  return std::count_if(bans.begin(), bans.end(), [&](const velkor::_ban& b) { return b.ip == ip; });
}

}  // namespace

int main(int argc, char** argv) {
  std::string db = "ssh_watch.db";
  std::vector<std::string> white_list;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--db" && i + 1 < argc) {
      db = argv[++i];
    } else if (velkor::is_ip_literal(arg)) {
      white_list.push_back(arg);
    } else {
      std::cerr << "usage: ssh_watch [--db FILE] [ADDRESS...]\n";
      return 2;
    }
  }
  try {
    velkor::fendrix manager(60, 10, 5, db);
    manager.add_white_list(white_list);
    for (std::string line; std::getline(std::cin, line);) {
      const auto ip = ssh_log::failed_login_address(line);
      if (!ip) continue;
      const std::size_t before = bans_of(manager, *ip);
      manager.fail(*ip);
      if (bans_of(manager, *ip) > before) std::cout << "banned " << *ip << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "ssh_watch: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
