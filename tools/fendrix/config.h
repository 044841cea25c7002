// The configuration of fendrix: one TOML file and its drop-ins, read into one
// value, and the service definitions it names. fendrix.toml(5) describes
// every key; whatever is wrong is collected as a problem with its file and
// line rather than stopping at the first.

#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fendrix_types.h"

#include "options.h"

namespace fendrix_tool {

// Where a value was written.
struct place {
  std::string file;
  std::size_t line = 0;
};

// One thing wrong, told as "FILE:LINE: text" (as `text` alone when it names
// its own file and line, and `at` is empty).
struct problem {
  place at;
  std::string text;
};
std::string to_text(const problem& p);

// Orders `problems` as an operator reads them: file by file as they were
// read, each file's by line.
void sort_problems(std::vector<problem>& problems);

// A text value and where it was written.
struct placed_text {
  std::string value;
  place at;
};

// This host's settings for one service ([service.NAME]): each replaces the
// definition's when set.
struct service_settings {
  std::optional<placed_text> log;
  std::optional<unsigned> fail_limit, fail_minutes, ban_minutes;
  std::optional<std::vector<unsigned>> ports;
  bool from_start = false;
  std::optional<std::string> mode;  // sshd: "normal" or "aggressive"
};

struct config {
  std::string file;  // the main file
  velkor::firewall firewall = velkor::firewall::ufw;
  std::string state_directory = "/var/lib/fendrix";
  std::vector<placed_text> white_list;
  std::string white_list_file;  // "" for none
  place white_list_file_at;
  std::vector<placed_text> services = {{"sshd", {}}};
  std::string services_directory;  // "" for none
  unsigned ipv6_prefix = 64;
  double ban_growth = 4;
  unsigned max_ban_minutes = 7 * 24 * 60;
  std::string metrics_file;  // "" for none
  ssh_watch::fleet_settings fleet;
  std::map<std::string, service_settings> settings;  // by service name

  // The ban list in the state directory.
  std::string ban_list() const { return state_directory + "/bans.db"; }
};

// Reads `path` and then its drop-ins (fendrix.d/*.toml beside it, in name
// order). Every problem found is added to `problems`; what could be read is
// in the result.
config read_config(const std::string& path, std::vector<problem>& problems);

// The pattern of one [[failure]] or [[ignore]] table.
struct pattern_text {
  std::string text;
  place at;
};

// A service as watched: its definition with this host's settings applied.
struct service_definition {
  std::string name;
  std::string file;  // the definition's file; "" for the built-in sshd
  std::string description;
  placed_text log;
  unsigned fail_limit = 5;
  unsigned fail_minutes = 10;
  unsigned ban_minutes = 60;
  std::vector<unsigned> ports;
  std::vector<pattern_text> failures;
  std::vector<pattern_text> ignores;
  bool from_start = false;
  std::string mode = "normal";  // sshd only

  bool built_in() const { return file.empty(); }
};

// The folders searched for NAME.toml, in order: services_directory, then
// /etc/fendrix/services.d, then the shipped definitions.
std::vector<std::string> definition_folders(const config& c);

// The definition of each service `c` names, with `c`'s settings for it; a
// service without a readable definition is left out, its problems added.
// Also checks what the definitions need of the host: that a log file exists.
std::vector<service_definition> read_definitions(const config& c, std::vector<problem>& problems);

// Reads one definition file (for tests and dry runs of a file by hand).
std::optional<service_definition> read_definition_file(const std::string& name,
                                                       const std::string& path,
                                                       std::vector<problem>& problems);

// The white list of `c`: its entries, then the white-list file's.
std::vector<std::string> white_list_entries(const config& c, std::vector<problem>& problems);

}  // namespace fendrix_tool
