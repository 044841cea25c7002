// fendrix unban: lifts one ban, or every ban, by hand.

#include <iostream>

#include "control.h"
#include "subcommands.h"

namespace fendrix_tool {

// Checks the words, then hands over to the command that lifts one ban or all; that command asks a
// running daemon first and opens the ban list itself only when none answers.
int unban_main(const std::vector<std::string>& args) {
  const arguments a = parse_arguments(args, {}, {"--all"});
  const bool all = a.flags.count("--all") != 0;
  // The count is tested first, so words[0] exists when it is read.
  if (!a.error.empty() || a.words.size() != (all ? 0u : 1u) ||
      (!all && !ssh_watch::ban_target(a.words[0]))) {
    std::cerr << "fendrix unban: "
              << (!a.error.empty()  ? a.error
                  : all             ? std::string("--all takes no address")
                  : a.words.empty() ? std::string("an address or --all is needed")
                                    : "not an address: " + a.words.back())
              << "\nUsage: fendrix unban ADDRESS | --all [--config FILE]" << std::endl;
    return 2;
  }
  std::vector<problem> problems;
  const config c = read_config(a.config, problems);
  if (!state_directory_exists(c, "unban")) return 1;
  ssh_watch::options o = tool_options(c);
  if (all) return ssh_watch::unban_all_command(o);
  // Lifted under the form ban_target() gives, the one read_ban_list() also files bans under.
  o.address = *ssh_watch::ban_target(a.words[0]);
  return ssh_watch::unban_command(o);
}

}  // namespace fendrix_tool
