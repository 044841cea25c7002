// What the subcommands share: their arguments, the configuration they load,
// and the options of ssh_watch's commands they run on it.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "subcommands.h"

namespace fendrix_tool {

// Sorts a command line by the two name sets the subcommand passes; --config is accepted whatever
// they hold. Parsing stops at the first mistake with error set, so callers must test error before
// they rely on the rest. An option given twice keeps its last value.
arguments parse_arguments(const std::vector<std::string>& args,
                          const std::set<std::string>& with_value,
                          const std::set<std::string>& alone) {
  arguments a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string word = args[i];
    std::string value;
    bool has_value = false;
    const std::size_t equals = word.find('=');
    // Only words that begin with two dashes are split, and at their first equals sign:
    // --config=/a=b yields /a=b, while a plain a=b stays one word.
    if (word.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = word.substr(equals + 1);
      word = word.substr(0, equals);
      has_value = true;
    }
    const bool takes_value = word == "--config" || with_value.count(word) != 0;
    if (takes_value) {
      if (!has_value) {
        if (i + 1 == args.size()) {
          a.error = word + " needs a value";
          return a;
        }
        // The next argument is taken as it stands, even if it starts with a dash; the increment
        // keeps the loop from reading it again.
        value = args[++i];
      }
      if (word == "--config") {
        a.config = value;
      } else {
        a.values[word] = value;
      }
    } else if (alone.count(word) != 0 && !has_value) {
      // A flag written with a value, such as --x=1, fails this test and ends as an unknown option
      // below.
      a.flags.insert(word);
    } else if (word.size() > 1 && word[0] == '-' && word != "-") {
      a.error = "unknown option " + args[i];
      return a;
    } else {
      a.words.push_back(word);
    }
  }
  return a;
}

// Gathers the problems of all three readers before printing, so that one run tells them all. The
// outputs are filled even when the result is false.
bool load(const arguments& a, config& c, std::vector<service_definition>& services) {
  std::vector<problem> problems;
  c = read_config(a.config, problems);
  services = read_definitions(c, problems);
  white_list_entries(c, problems);
  sort_problems(problems);
  for (const problem& p : problems)
    std::cerr << to_text(p) << std::endl;
  return problems.empty();
}

// The address and the minutes are left for the caller to set.
ssh_watch::options tool_options(const config& c) {
  ssh_watch::options o;
  o.db = c.ban_list();
  o.firewall = c.firewall == velkor::firewall::nftables ? ssh_watch::firewall_kind::nftables
                                                        : ssh_watch::firewall_kind::ufw;
  o.ipv6_prefix = c.ipv6_prefix;
  o.ban_growth = c.ban_growth;
  o.max_ban_minutes = c.max_ban_minutes;
  // A ban made on the file spares what the daemon's would.
  std::vector<problem> problems;
  o.white_list = white_list_entries(c, problems);
  return o;
}

bool state_directory_exists(const config& c, const std::string& command) {
  struct stat info {};
  const bool found = stat(c.state_directory.c_str(), &info) == 0;
  if (found && S_ISDIR(info.st_mode)) return true;
  std::cerr << "fendrix " << command << ": " << c.state_directory << ": "
            << (found ? "not a directory" : std::strerror(errno)) << std::endl;
  return false;
}

}  // namespace fendrix_tool
