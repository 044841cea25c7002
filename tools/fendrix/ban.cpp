// fendrix ban: bans an address, or every address of standard input, by hand,
// through the running daemon or else on the ban list file.

#include <iostream>

#include "control.h"
#include "subcommands.h"

namespace fendrix_tool {

// Returns 2 for a usage mistake and 1 when the state directory is not there; otherwise the result
// is that of the ssh_watch command.
int ban_main(const std::vector<std::string>& args) {
  const arguments a = parse_arguments(args, {"--minutes"}, {});
  unsigned long minutes = 0;
  if (a.values.count("--minutes") != 0) {
    const std::string& text = a.values.at("--minutes");
    minutes = text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 7
                  ? std::stoul(text)
                  : 0;
  }
  // The count test tells an absent --minutes, which leaves 0 and is allowed, from a given one that
  // came to 0. Both 12x and 9999999 are refused here: the first became 0, the second is above the
  // limit.
  const bool bad_minutes = a.values.count("--minutes") != 0 && (minutes == 0 || minutes > 1000000);
  const bool stream = a.words.size() == 1 && a.words[0] == "-";
  // The word count is tested before words[0] is read, and the message below picks its text in the
  // same order.
  if (!a.error.empty() || a.words.size() != 1 || bad_minutes ||
      (!stream && !ssh_watch::ban_target(a.words[0]))) {
    std::cerr << "fendrix ban: "
              << (!a.error.empty()      ? a.error
                  : a.words.size() != 1 ? std::string("one address is needed")
                  : bad_minutes         ? "--minutes takes 1 to 1000000"
                                        : "not an address: " + a.words[0])
              << "\nUsage: fendrix ban ADDRESS|- [--minutes N] [--config FILE]" << std::endl;
    return 2;
  }
  std::vector<problem> problems;
  const config c = read_config(a.config, problems);
  if (!state_directory_exists(c, "ban")) return 1;
  ssh_watch::options o = tool_options(c);
  o.minutes = static_cast<unsigned>(minutes);
  if (stream) return ssh_watch::ban_stream_command(o, std::cin, true, "fendrix ban");
  // Parsed a second time for its value; the check above has already turned away a word that gives
  // none.
  o.address = *ssh_watch::ban_target(a.words[0]);
  return ssh_watch::ban_command(o);
}

}  // namespace fendrix_tool
