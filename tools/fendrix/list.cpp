// fendrix list: the active bans, from the running daemon or else from the ban
// list file, with the service each was made for.

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>

#include "ban_list.h"
#include "control.h"
#include "subcommands.h"
#include "text.h"

namespace fendrix_tool {
namespace {

std::string or_dash(const std::string& text) {
  return text.empty() ? "-" : text;
}

}  // namespace

int list_main(const std::vector<std::string>& args) {
  const arguments a = parse_arguments(args, {}, {"--json"});
  if (!a.error.empty() || !a.words.empty()) {
    std::cerr << "fendrix list: " << (a.error.empty() ? "unexpected " + a.words[0] : a.error)
              << "\nUsage: fendrix list [--json] [--config FILE]" << std::endl;
    return 2;
  }
  std::vector<problem> problems;
  const config c = read_config(a.config, problems);
  const std::string db = c.ban_list();
  std::vector<velkor::_ban> bans;
  std::string answer;
  const ssh_watch::ask_result asked = ssh_watch::ask(db + ".sock", "list", answer);
  if (asked == ssh_watch::ask_result::answered) {
    bans = ssh_watch::decode_bans(answer);
  } else if (asked == ssh_watch::ask_result::failed) {
    std::cerr << "fendrix list: " << answer << std::endl;
    return 1;
  } else if (!state_directory_exists(c, "list")) {
    return 1;
  } else if (access(db.c_str(), F_OK) != 0 && errno == ENOENT) {
    // Nothing was banned here yet.
  } else {
    const ssh_watch::ban_list file = ssh_watch::read_ban_list(db);
    if (!file.error.empty()) {
      std::cerr << "fendrix list: " << file.error << std::endl;
      return 1;
    }
    for (const std::size_t line : file.bad_lines)
      std::cerr << db << ":" << line << ": not a ban (ADDRESS-SECONDS)" << std::endl;
    bans = file.bans;
  }
  // A ban the meta file gives no length lasts the daemon's default hour.
  constexpr unsigned default_minutes = 60;
  if (a.flags.count("--json") != 0) {
    std::cout << ssh_watch::format_bans_json(bans, default_minutes) << std::flush;
    return 0;
  }
  for (const velkor::_ban& b : bans) {
    const time_t length = b.duration != 0 ? b.duration : default_minutes * 60;
    std::cout << b.ip << "\t" << or_dash(b.service) << "\t" << console::iso_time(b.banned_at)
              << "\t" << console::iso_time(b.banned_at + length) << "\t" << or_dash(b.reason)
              << "\t" << or_dash(b.origin) << "\n";
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace fendrix_tool
