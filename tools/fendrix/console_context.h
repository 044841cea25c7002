// The configuration as the console's subcommands need it.

#pragma once

#include "commands.h"
#include "config.h"

namespace fendrix_tool {

// The state directory, version, host name, time and white list of `c`.
console::command_context console_context(const config& c);

// What a status says before the daemon or the files add theirs: version,
// backend, the services and their logs, the white list's size, whether a
// fleet is configured.
console::status_report configured_status(const config& c,
                                         const std::vector<service_definition>& services,
                                         std::size_t white_list);

}  // namespace fendrix_tool
