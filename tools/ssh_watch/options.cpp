/*
 * Turns command-line arguments into an options value and parses the addresses and networks they
 * name. parse_options() looks each name up in a table whose entries check a value and store it,
 * returning an error text or "" for success; --dry-run is handled apart because its value is
 * optional. The first error ends parsing, and check() applies the rules between options once all
 * arguments are read. Addresses go through parse_address(), which reduces IPv4-mapped IPv6 to
 * plain IPv4, so that network::contains() and plain_address() treat both spellings alike.
 */
#include "options.h"

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <map>

namespace ssh_watch {
namespace {

constexpr unsigned max_number = 1000000;  // minutes times 60 must fit 32 bits

// A whole decimal number from `low` to max_number, with nothing around it.
std::optional<unsigned> read_number(const std::string& text, unsigned low) {
  // Seven digits are enough for max_number and keep value at 9999999 or less, so it cannot
  // overflow before the range test. Leading zeros pass as long as they fit the seven.
  if (text.empty() || text.size() > 7) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < low || value > max_number) return std::nullopt;
  return value;
}

// Parses a single address into a network that covers just that address: prefix 32 for IPv4, 128
// for IPv6. An IPv4 address occupies the first four bytes.
std::optional<network> parse_address(const std::string& text) {
  // inet_pton() stops at the first NUL, so text with more behind one would otherwise be accepted
  // for its beginning alone.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  network n;
  if (inet_pton(AF_INET, text.c_str(), n.bytes.data()) == 1) {
    n.v4 = true;
    n.prefix = 32;
    return n;
  }
  if (inet_pton(AF_INET6, text.c_str(), n.bytes.data()) != 1) return std::nullopt;
  n.prefix = 128;
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(n.bytes.data(), mapped, sizeof mapped) == 0) {
    std::memmove(n.bytes.data(), n.bytes.data() + 12, 4);
    std::memset(n.bytes.data() + 4, 0, 12);
    n.v4 = true;
    n.prefix = 32;
  }
  return n;
}

// What each option does with its value; the value is "" for a flag.
struct option_spec {
  bool takes_value;
  std::function<std::string(options&, const std::string&)> apply;  // returns an error or ""
};

// Stores the number in `field`, or leaves the field unchanged and returns a message giving the
// accepted range.
std::string number_option(unsigned& field, const std::string& name, const std::string& value,
                          unsigned low) {
  const std::optional<unsigned> n = read_number(value, low);
  if (!n) {
    return name + ": '" + value + "' is not a whole number from " + std::to_string(low) + " to " +
           std::to_string(max_number);
  }
  field = *n;
  return "";
}

std::string white_list_option(options& o, const std::string& name, const std::string& value) {
  // `name` is only the start of the message: "--white-list: " for the option, "" for a bare
  // argument. The list keeps the text as typed, not the parsed network.
  if (!parse_network(value)) return name + "'" + value + "' is not an address or network";
  o.white_list.push_back(value);
  return "";
}

std::string fleet_urls_option(options& o, const std::string& value) {
  // A repeated --fleet replaces the earlier list, whereas --white-list adds to it.
  o.fleet.urls.clear();
  for (std::size_t start = 0; start <= value.size();) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    const std::string url = value.substr(start, comma - start);
    if (url.rfind("nats://", 0) != 0 && url.rfind("tls://", 0) != 0) {
      return "--fleet: '" + url + "' is not a nats:// or tls:// URL";
    }
    o.fleet.urls.push_back(url);
    start = comma + 1;
  }
  return "";
}

// A --fleet-* option that names a file.
option_spec fleet_file_option(std::string fleet_settings::*field, const std::string& name) {
  // The lambda captures the member pointer and the name by value because it stays in the option
  // table long after this call has returned.
  return {true, [field, name](options& o, const std::string& v) -> std::string {
            if (v.empty()) return name + ": the file name is empty";
            o.fleet.*field = v;
            return "";
          }};
}

std::string set_action(options& o, action a, const std::string& name) {
  // Any value other than action::watch means an action was already chosen, so a second one is
  // refused, even the same one given twice. The first choice stays in place.
  if (o.what != action::watch) return name + ": only one of --dry-run, --list, --unban, --help";
  o.what = a;
  return "";
}

const std::map<std::string, option_spec>& option_table() {
  // Built on the first call and shared afterwards. parse_options() compares iterators from
  // separate calls, which is valid only because each call returns the same map.
  static const std::map<std::string, option_spec> table = {
      {"--ban-minutes",
       {true,
        [](options& o, const std::string& v) {
          return number_option(o.ban_minutes, "--ban-minutes", v, 1);
        }}},
      {"--fail-minutes",
       {true,
        [](options& o, const std::string& v) {
          return number_option(o.fail_minutes, "--fail-minutes", v, 1);
        }}},
      {"--fail-limit",
       {true,
        [](options& o, const std::string& v) {
          // The lower bound here is 2, not 1, so a single failed attempt can never be configured
          // to ban.
          return number_option(o.fail_limit, "--fail-limit", v, 2);
        }}},
      {"--db",
       {true,
        [](options& o, const std::string& v) -> std::string {
          if (v.empty()) return "--db: the file name is empty";
          o.db = v;
          return "";
        }}},
      {"--white-list",
       {true, [](options& o,
                 const std::string& v) { return white_list_option(o, "--white-list: ", v); }}},
      {"--mode",
       {true,
        [](options& o, const std::string& v) -> std::string {
          if (v == "normal") {
            o.mode = ssh_log::mode::normal;
          } else if (v == "aggressive") {
            o.mode = ssh_log::mode::aggressive;
          } else {
            return "--mode: '" + v + "' is neither normal nor aggressive";
          }
          return "";
        }}},
      {"--log",
       {true,
        [](options& o, const std::string& v) -> std::string {
          if (v.empty()) return "--log: the source is empty";
          o.log = v;
          return "";
        }}},
      {"--from-start",
       {false,
        [](options& o, const std::string&) -> std::string {
          o.from_start = true;
          return "";
        }}},
      {"--list",
       {false,
        [](options& o, const std::string&) { return set_action(o, action::list, "--list"); }}},
      {"--unban",
       {true,
        [](options& o, const std::string& v) -> std::string {
          const std::optional<std::string> address = plain_address(v);
          if (!address) return "--unban: '" + v + "' is not an address";
          o.unban_address = *address;
          return set_action(o, action::unban, "--unban");
        }}},
      {"--fleet", {true, fleet_urls_option}},
      {"--fleet-id", fleet_file_option(&fleet_settings::id, "--fleet-id")},
      {"--fleet-creds", fleet_file_option(&fleet_settings::creds, "--fleet-creds")},
      {"--fleet-tls-ca", fleet_file_option(&fleet_settings::tls_ca, "--fleet-tls-ca")},
      {"--fleet-tls-cert", fleet_file_option(&fleet_settings::tls_cert, "--fleet-tls-cert")},
      {"--fleet-tls-key", fleet_file_option(&fleet_settings::tls_key, "--fleet-tls-key")},
      {"--fleet-max-per-minute",
       {true,
        [](options& o, const std::string& v) {
          return number_option(o.fleet.max_per_minute, "--fleet-max-per-minute", v, 1);
        }}},
      {"--help",
       {false,
        [](options& o, const std::string&) { return set_action(o, action::help, "--help"); }}},
  };
  return table;
}

// Cross-option rules, once every argument is read.
std::string check(const options& o, bool log_given) {
  if (o.from_start && (o.log == "journal" || o.log == "-" || o.what == action::dry_run)) {
    return "--from-start: needs --log FILE";
  }
  // log_given is tracked separately because the value of o.log does not show whether it was typed
  // or is the default.
  if (log_given && o.what == action::dry_run)
    return "--log: --dry-run reads FILE or standard input";
  const fleet_settings& f = o.fleet;
  // The joined string is empty only when all five settings are, so one test covers them.
  if (f.urls.empty() && !(f.id + f.creds + f.tls_ca + f.tls_cert + f.tls_key).empty()) {
    return "--fleet-*: needs --fleet URL";
  }
  return "";
}

}  // namespace

// Reads the arguments from left to right and returns at the first error, with opts holding what
// was stored up to then. Rules that involve several options wait for check(), so the order in
// which they are typed does not matter.
parse_result parse_options(const std::vector<std::string>& args) {
  parse_result result;
  options& o = result.opts;
  bool log_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Matches exactly "--dry-run" or "--dry-run=...". A longer name such as "--dry-run-x" goes on
    // to the table lookup and is reported as unknown.
    if (arg.rfind("--dry-run", 0) == 0 && (arg.size() == 9 || arg[9] == '=')) {
      result.error = set_action(o, action::dry_run, "--dry-run");
      if (arg.size() > 9) {
        o.dry_run_file = arg.substr(10);
      } else if (i + 1 < args.size() && (args[i + 1] == "-" || args[i + 1].rfind('-', 0) != 0)) {
        // The next argument is taken as the file unless it starts with a hyphen; a lone "-" is
        // taken too. An address typed right after --dry-run is therefore read as a file name, not
        // as a white-list entry.
        o.dry_run_file = args[++i];
      }
      // Catches "--dry-run=" and an empty argument after the option.
      if (o.dry_run_file.empty()) result.error = "--dry-run: the file name is empty";
    } else if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      const std::size_t equals = arg.find('=');
      // Without an equals sign, find() returned npos and substr() yields the whole argument as the
      // name.
      const std::string name = arg.substr(0, equals);
      const auto option = option_table().find(name);
      if (option == option_table().end()) {
        result.error = "unknown option '" + name + "'";
      } else if (!option->second.takes_value && equals != std::string::npos) {
        result.error = name + ": takes no value";
      } else if (option->second.takes_value && equals == std::string::npos &&
                 i + 1 == args.size()) {
        result.error = name + ": needs a value";
      } else {
        // The next argument is consumed whatever it looks like. That lets "--log -" name standard
        // input, but it also makes "--db --list" use "--list" as the file name.
        const std::string value = !option->second.takes_value   ? ""
                                  : equals != std::string::npos ? arg.substr(equals + 1)
                                                                : args[++i];
        log_given = log_given || name == "--log";
        result.error = option->second.apply(o, value);
      }
    } else if (arg.rfind('-', 0) == 0) {
      // Reached by single-hyphen arguments and by "--" alone; there are no short options and no
      // end-of-options marker.
      result.error = "unknown option '" + arg + "'";
    } else {
      result.error = white_list_option(o, "", arg);
    }
    if (!result.error.empty()) return result;
  }
  result.error = check(o, log_given);
  return result;
}

std::string help_text() {
  // The defaults quoted in this text are not taken from the options type, so a changed default has
  // to be edited here as well.
  return R"(Usage: ssh_watch [OPTION]... [ADDRESS|NETWORK]...
Reads OpenSSH's log and bans, through ufw, the addresses that fail to log in
too often; each ban is lifted after its time. Loopback addresses, the address
in $SSH_CLIENT and the addresses and networks named on the command line are
never banned; bans of them found in the ban list at start are lifted.

  --ban-minutes N      how long a ban lasts (default 60)
  --fail-minutes N     the failure window (default 10)
  --fail-limit N       failed attempts in one window that ban, 2 or more (default 5)
  --db FILE            the ban list file (default /var/lib/ssh_watch/bans.db);
                       FILE.lock, FILE.sock and FILE.cursor live beside it
  --white-list A       never ban the address or network A (A/len, IPv4 or IPv6);
                       repeatable, as are ADDRESS|NETWORK arguments
  --mode MODE          normal: failed authentications and refused users (default);
                       aggressive: also probes that never authenticate
  --log SOURCE         journal: the systemd journal, units ssh and sshd (default);
                       -: standard input; FILE: a log file followed across
                       rotation, from its end
  --from-start         with --log FILE, read FILE from its start; lines older
                       than the failure window still count for nothing
  --dry-run [FILE]     read a log (FILE, or standard input when FILE is absent or
                       -) and touch neither the firewall nor the ban list; print
                       each line that is evidence of a failed login as
                       LINE<TAB>ADDRESS<TAB>FORM<TAB>new|same, then 'would ban A'
                       for each address the tool would ban, counting in the
                       log's own time
  --list               print the bans of the ban list as ADDRESS<TAB>SINCE<TAB>DUE,
                       and <TAB>fleet:HOST for a ban from fleet host HOST
  --unban ADDRESS      lift the ban of ADDRESS now, through the running tool if
                       one runs; exit 1 when ADDRESS was not banned
  --fleet URL[,URL...] share bans with the other hosts of a fleet through the
                       NATS JetStream servers at URL (nats:// or tls://)
  --fleet-id ID        this host's id in the fleet, A-Z a-z 0-9 _ - (default:
                       the host name up to its first dot)
  --fleet-creds FILE   a NATS credentials file to log in with
  --fleet-tls-ca FILE  the CA that signed the servers' certificates
  --fleet-tls-cert FILE, --fleet-tls-key FILE
                       this host's client certificate and its key
  --fleet-max-per-minute N
                       take at most N bans a minute from each other host; the
                       rest are refused and logged (default 600)
  --help               print this help

Exit status: 0 when all went well, 1 on a failure at run time, 2 on a usage error.
)";
}

// Accepts an address with or without "/LENGTH"; without one the result covers the single address.
// Bits beyond the prefix are kept as typed, since contains() masks them on both sides.
std::optional<network> parse_network(const std::string& text) {
  const std::size_t slash = text.find('/');
  std::optional<network> n = parse_address(text.substr(0, slash));
  if (!n || slash == std::string::npos) return n;
  const std::string length = text.substr(slash + 1);
  // parse_address() reports mapped addresses as IPv4, so a colon in the text is what shows that
  // the length was written on the 128-bit scale.
  const bool mapped = n->v4 && text.find(':') != std::string::npos;
  const unsigned most = mapped ? 128 : n->prefix;
  // Three digits at most bound the number at 999, so it cannot overflow. A leading zero as in
  // "/08" is refused, while "/0" is allowed.
  if (length.empty() || length.size() > 3 || (length.size() > 1 && length[0] == '0')) {
    return std::nullopt;
  }
  unsigned prefix = 0;
  for (char c : length) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > most) return std::nullopt;
  if (mapped) {
    if (prefix < 96) return std::nullopt;  // wider than the mapped block: not one IPv4 network
    prefix -= 96;
  }
  n->prefix = prefix;
  return n;
}

// Compares the leading `prefix` bits of both addresses. Text that is not an address, or one of the
// other family, is never contained; a prefix of 0 skips the loop and matches every address of the
// same family.
bool network::contains(const std::string& address) const {
  const std::optional<network> a = parse_address(address);
  if (!a || a->v4 != v4) return false;
  unsigned bits = prefix;
  for (std::size_t i = 0; bits > 0; ++i, bits = bits > 8 ? bits - 8 : 0) {
    // Whole bytes are compared in full and the last one by its upper bits. With prefix 20, bits
    // runs through 20, 12 and 4, giving the masks 0xff, 0xff and 0xf0.
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a->bytes[i] & mask) != (bytes[i] & mask)) return false;
  }
  return true;
}

// Parses the address and prints it back, so that different spellings of one address come out as
// the same string. Networks and anything else that is not a single address give nullopt.
std::optional<std::string> plain_address(const std::string& text) {
  if (text.find('/') != std::string::npos) return std::nullopt;
  const std::optional<network> n = parse_address(text);
  if (!n) return std::nullopt;
  // INET6_ADDRSTRLEN has room for the longest IPv6 text and its NUL, and so for IPv4 too.
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(n->v4 ? AF_INET : AF_INET6, n->bytes.data(), buffer, sizeof buffer);
  return std::string(buffer);
}

}  // namespace ssh_watch
