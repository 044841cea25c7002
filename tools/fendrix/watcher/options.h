// The command line of ssh_watch, read into one value, the options file a
// reload reads it from again, and the address networks it white-lists.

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
  std::vector<std::string> urls;                 // empty: no fleet
  std::string id;                                // "": this host's name up to its first dot
  std::string creds, tls_ca, tls_cert, tls_key;  // files, "" for none
  unsigned max_per_minute = 600;  // bans taken from one host per minute, as they arrive
  unsigned max_active = 100000;   // active bans one host may hold here
  unsigned min_origins = 1;       // hosts that must report an address before it is banned
  unsigned batch = 256;           // bans in one message, 1 (0.3.0's form) to 256
  bool lift = false;              // --unban ... --fleet: lift it on every host too
};

// What the tool is asked to do.
enum class action { watch, dry_run, check, list, stats, ban, unban, unban_all, version, help };

// Which firewall holds the bans.
enum class firewall_kind { ufw, nftables };

struct options {
  action what = action::watch;
  unsigned ban_minutes = 60;
  unsigned fail_minutes = 10;
  unsigned fail_limit = 5;
  std::string db = "/var/lib/ssh_watch/bans.db";
  std::vector<std::string> white_list;  // as written: addresses and A/len networks
  std::string white_list_file;          // "" for none
  ssh_log::mode mode = ssh_log::mode::normal;
  std::string log = "journal";  // "journal", "-" (standard input) or a file path
  bool from_start = false;
  std::string dry_run_file = "-";  // "-" is standard input
  firewall_kind firewall = firewall_kind::ufw;
  unsigned ipv6_prefix = 64;
  double ban_growth = 4;
  unsigned max_ban_minutes = 7 * 24 * 60;
  std::string metrics_file;  // "" for none
  std::string options_file;  // read again on SIGHUP; "" for none
  std::string address;       // --ban, --unban: the address (or IPv6 network for --unban);
                             // "-" for --ban -: the addresses of standard input
  unsigned minutes = 0;      // --ban --minutes N; 0 is --ban-minutes
  bool json = false;         // --list --json
  fleet_settings fleet;
};

// Reads the arguments after the program name. Holds either the options or the
// usage error, which names the bad argument.
struct parse_result {
  options opts;
  std::string error;  // empty when the arguments were good
};
parse_result parse_options(const std::vector<std::string>& args);

// The options file a service reads on SIGHUP when no --options-file is given:
// /etc/default/ssh_watch when systemd started the process ($INVOCATION_ID is
// set), else none.
std::string default_options_file();

// The words of the SSH_WATCH_OPTIONS line of `text` (an EnvironmentFile, as
// /etc/default/ssh_watch is), split as systemd splits an unbraced
// $SSH_WATCH_OPTIONS: the value's quotes and backslashes are undone as
// EnvironmentFile= does, then it is split at white space. Nothing is
// expanded. Empty when no line sets it; `error` names a line it cannot read.
std::vector<std::string> options_file_words(const std::string& text, std::string& error);

// The variables that `text` (an EnvironmentFile) sets besides
// SSH_WATCH_OPTIONS, which the tool never reads: "NAME (line N)" each, in
// file order.
std::vector<std::string> unknown_variables(const std::string& text);

// The options of a run as the options file `path` gives them (with
// "--options-file PATH" added), or nothing with `error` naming the file and
// its fault: unreadable, unbalanced quotes, a usage error, or not a run's
// options. Each variable it sets besides SSH_WATCH_OPTIONS is added to
// `unknown` as unknown_variables() names it.
std::optional<options> read_options_file(const std::string& path, std::string& error,
                                         std::vector<std::string>& unknown);

// Reads a white-list file: one address or A/len network per line; blank lines
// and text from '#' on are ignored. `error` names the file and the first bad
// line, or why it cannot be read.
std::vector<std::string> read_white_list_file(const std::string& path, std::string& error);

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

// `text` as the ban list names a ban: an address in its plain form, or an
// IPv6 network "NET/P" with NET's bits past P cleared; nothing otherwise.
std::optional<std::string> ban_target(const std::string& text);

}  // namespace ssh_watch
