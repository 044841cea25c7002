// What the console's subcommands (status, explain, history, report) share:
// the configuration read into the console's context.

#include "console_context.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>

#include "velkor/version.h"

namespace fendrix_tool {
namespace {

// Whether `address` is `entry`, or inside it when it is a network "A/LEN".
bool covers(const std::string& entry, const std::string& address) {
  const std::size_t slash = entry.find('/');
  unsigned char net[16], ip[16];
  const std::string base = entry.substr(0, slash);
  const int family = base.find(':') == std::string::npos ? AF_INET : AF_INET6;
  // The colon in the entry tells the family. Text that does not parse as an address of that family
  // matches only when it equals the entry, so an IPv4 address is not inside an IPv6 network.
  if (inet_pton(family, base.c_str(), net) != 1 || inet_pton(family, address.c_str(), ip) != 1)
    return entry == address;
  const unsigned bits = family == AF_INET ? 32 : 128;
  unsigned length = bits;
  if (slash != std::string::npos) {
    const std::string digits = entry.substr(slash + 1);
    // Three digits at most keep std::stoul from throwing, and a length beyond the family's bits,
    // such as /33 for IPv4, covers nothing.
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    length = static_cast<unsigned>(std::stoul(digits));
    if (length > bits) return false;
  }
  for (unsigned i = 0; i < length; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (i % 8));
    if ((net[i / 8] & mask) != (ip[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

console::command_context console_context(const config& c) {
  console::command_context context;
  context.state_directory = c.state_directory;
  context.version = FENDRIX_VERSION;
  // Zeroed, and filled to one byte less than its size, so that a cut-off name still ends in a
  // zero.
  char host[HOST_NAME_MAX + 1] = {};
  context.host = gethostname(host, sizeof host - 1) == 0 ? host : "this host";
  context.now = std::time(nullptr);
  context.ipv6_prefix = c.ipv6_prefix;
  std::vector<problem> problems;
  std::vector<std::string> entries = white_list_entries(c, problems);
  entries.insert(entries.end(), {"127.0.0.0/8", "::1"});
  // The entries are captured by value because the context outlives this function.
  context.white_listed = [entries](const std::string& address) {
    for (const std::string& e : entries)
      if (covers(e, address)) return true;
    return false;
  };
  return context;
}

console::status_report configured_status(const config& c,
                                         const std::vector<service_definition>& services,
                                         std::size_t white_list) {
  console::status_report s;
  s.version = FENDRIX_VERSION;
  s.now = std::time(nullptr);
  s.backend = c.firewall == velkor::firewall::nftables ? "nftables" : "ufw";
  for (const service_definition& d : services)
    s.services.push_back({d.name, d.log.value, console::log_readable(d.log.value), 0, 0});
  s.white_list = white_list;
  s.fleet.configured = !c.fleet.urls.empty();
  return s;
}

}  // namespace fendrix_tool
