// The console's keys of the configuration, which the console reads itself
// (the configuration's reader leaves them to it):
//   on_ban = ["/path/prog", "{address}", ...]    run at every ban
//   on_lift = [...]                               run at every lift
//   hook_timeout_seconds = 10                     a hook's longest run
//   history_days = 90                             how long ended bans are kept
//   history_max_megabytes = 32                    the history file's cap
// and on_ban and on_lift in a [service.NAME] table, which replace the top
// level's for that service's bans ([] for none).

#pragma once

#include <map>
#include <string>
#include <vector>

#include "hooks.h"

namespace console {

struct console_settings {
  std::vector<std::string> on_ban, on_lift;  // empty: none
  std::map<std::string, std::vector<std::string>> service_on_ban, service_on_lift;
  unsigned hook_timeout_seconds = 10;
  unsigned history_days = 90;
  unsigned history_max_megabytes = 32;

  // The hook of `service` for a ban (`ban` true) or a lift.
  const std::vector<std::string>& hook(bool ban, const std::string& service) const;
};

// Whether `key` is the console's: at the top level, or in a [service.NAME]
// table.
bool is_console_key(const std::string& key);
bool is_console_service_key(const std::string& key);

// Reads the console's keys from `path` and then its drop-ins (fendrix.d/*.toml
// beside it, in name order; a later file's key replaces an earlier one's).
// Every problem is added to `problems` as "FILE:LINE: text"; a file that
// cannot be read or parsed is left to the configuration's reader to tell.
console_settings read_console_settings(const std::string& path, std::vector<std::string>& problems);

}  // namespace console
