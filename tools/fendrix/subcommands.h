// The subcommands of fendrix, one file each, in the manner of wg(8): main()
// picks one by its name and hands it the arguments after it.

#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "config.h"

namespace fendrix_tool {

// The configuration file when no --config names one.
inline constexpr const char* default_config = "/etc/fendrix/fendrix.toml";

// One subcommand's arguments: --config FILE (or --config=FILE), the options
// it takes (with a value, or alone) and its other words, or the usage error.
struct arguments {
  std::string config = default_config;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> words;
  std::string error;  // "" when the arguments were good
};
arguments parse_arguments(const std::vector<std::string>& args,
                          const std::set<std::string>& with_value,
                          const std::set<std::string>& alone);

// Reads the configuration of `a` and every enabled definition; prints each
// problem as "FILE:LINE: problem" on standard error. True when there was none.
bool load(const arguments& a, config& c, std::vector<service_definition>& services);

// The options of ssh_watch's commands (list, ban, unban, stats) for `c`, its
// white list among them.
ssh_watch::options tool_options(const config& c);

// True when the state directory of `c` exists; else says so, as `command`.
bool state_directory_exists(const config& c, const std::string& command);

// Each returns the exit status: 0 done, 1 failed, 2 a usage or configuration
// error.
int watch_main(const std::vector<std::string>& args);
int dry_run_main(const std::vector<std::string>& args);
int check_main(const std::vector<std::string>& args);
int list_main(const std::vector<std::string>& args);
int ban_main(const std::vector<std::string>& args);
int unban_main(const std::vector<std::string>& args);
int stats_main(const std::vector<std::string>& args);
int version_main(const std::vector<std::string>& args);
int status_main(const std::vector<std::string>& args);
int explain_main(const std::vector<std::string>& args);
int history_main(const std::vector<std::string>& args);
int report_main(const std::vector<std::string>& args);

}  // namespace fendrix_tool
