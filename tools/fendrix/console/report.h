// The report: one self-contained HTML page (inline style and SVG, no script,
// nothing fetched) of what the history holds: bans per hour and service as a
// stacked bar chart, the top offending addresses and networks, the current
// bans and the fleet's share.

#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "history.h"

namespace console {

struct report_input {
  std::string host;     // this host's name, for the title
  std::string version;  // the tool's
  time_t now = 0;
  std::vector<ban_record> records;  // the history, oldest first, active bans included
};

// The colour the chart gives the `index`-th service (services in name order),
// as "#rrggbb"; the palette repeats after its eight colours.
std::string service_colour(std::size_t index);

// The network an address belongs to in the report's table: A.B.C.0/24 for
// IPv4, the first 64 bits /64 for IPv6; the text itself for anything else.
std::string network_of(const std::string& address);

// The IPv6 network "NET/P" that `address` lies in, as the library names a
// ban of it with an ipv6_prefix of `prefix` (1-127); "" for an IPv4 address,
// a prefix of 128 or other text.
std::string ipv6_network(const std::string& address, unsigned prefix);

// The page. Costs O(records + hours of the history), the chart at most
// 90 days of hours wide.
std::string render_report(const report_input& input);

}  // namespace console
