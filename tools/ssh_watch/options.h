// The command line of ssh_watch, read into one value, and the address
// networks it white-lists.

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ssh_log.h"

namespace ssh_watch {

// --fleet and its companions: bans shared with other hosts over NATS.
struct fleet_settings {
  std::vector<std::string> urls;  // empty: no fleet
  std::string id;                 // "": this host's name up to its first dot
  std::string creds, tls_ca, tls_cert, tls_key;  // files, "" for none
  unsigned max_per_minute = 600;  // bans taken from one host per minute
};

// What the tool is asked to do.
enum class action { watch, dry_run, list, unban, help };

struct options {
  action what = action::watch;
  unsigned ban_minutes = 60;
  unsigned fail_minutes = 10;
  unsigned fail_limit = 5;
  std::string db = "/var/lib/ssh_watch/bans.db";
  std::vector<std::string> white_list;  // as written: addresses and A/len networks
  ssh_log::mode mode = ssh_log::mode::normal;
  std::string log = "journal";  // "journal", "-" (standard input) or a file path
  bool from_start = false;
  std::string dry_run_file = "-";  // "-" is standard input
  std::string unban_address;
  fleet_settings fleet;
};

// Reads the arguments after the program name. Holds either the options or the
// usage error, which names the bad argument.
struct parse_result {
  options opts;
  std::string error;  // empty when the arguments were good
};
parse_result parse_options(const std::vector<std::string>& args);

// The --help text: what the tool does and every option.
std::string help_text();

// An address (prefix 32 or 128) or a network "A/len", IPv4 or IPv6; an
// IPv4-mapped IPv6 address stands for its IPv4 address.
struct network {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;
  unsigned prefix = 0;

  // True when `address`, an address literal, lies inside this network.
  bool contains(const std::string& address) const;
};

// The network `text` names, or nothing when it is not an address or A/len.
std::optional<network> parse_network(const std::string& text);

// The address `text` names in its plain form ("::ffff:192.0.2.1" is
// "192.0.2.1"), or nothing when `text` is not one address literal.
std::optional<std::string> plain_address(const std::string& text);

}  // namespace ssh_watch
