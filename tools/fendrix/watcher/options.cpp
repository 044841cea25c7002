/*
 * Turns ssh_watch's arguments into an `options` value and reads the options file and the
 * white-list file. parse_options() finds each name in option_table(), whose entry stores the value
 * or returns an error text; after the last argument check() applies the rules that span several
 * options. read_options_file() splits the file's assignment into words and sends them through the
 * same parser, so both sources share one syntax. The address functions rest on parse_address(),
 * which folds IPv4-mapped IPv6 into plain IPv4. Errors travel as strings, "" meaning success, and
 * the first one ends the parse.
 */
#include "options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace ssh_watch {
namespace {

constexpr unsigned max_number = 1000000;  // minutes times 60 must fit 32 bits

// A whole decimal number from `low` to `high`, with nothing around it.
std::optional<unsigned> read_number(const std::string& text, unsigned low, unsigned high) {
  // Seven digits are enough for max_number and keep the sum below at 9999999 or less, so `value`
  // cannot overflow before the range is tested.
  if (text.empty() || text.size() > 7) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    // Testing each character also refuses signs, blanks and hex, which strtoul would let through.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// A plain decimal fraction ("4", "1.5") from 1 to 100: no sign, exponent or
// locale.
std::optional<double> read_factor(const std::string& text) {
  const std::size_t point = text.find('.');
  // Without a point `point` is npos and substr() takes the whole text, so "4" gives whole "4" and
  // an empty fraction.
  const std::string whole = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  const auto digits = [](const std::string& t) {
    // True for an empty string as well, which is why the condition below tests `whole` and the
    // fraction after a point for emptiness itself.
    return t.find_first_not_of("0123456789") == std::string::npos;
  };
  // Both ".5" and "1." are refused: a point needs digits on either side. The length limits bound
  // the input to at most three digits, a point and six digits before strtod() sees it.
  if (whole.empty() || whole.size() > 3 || fraction.size() > 6 || !digits(whole) ||
      !digits(fraction) || (point != std::string::npos && fraction.empty())) {
    return std::nullopt;
  }
  // The tool never sets a locale: strtod reads '.' as the point.
  const double value = std::strtod(text.c_str(), nullptr);
  // The digits test lets "0.5" and "100.5" through; they fail here. A factor below 1 would make
  // repeated bans shorter instead of longer.
  if (value < 1 || value > 100) return std::nullopt;
  return value;
}

std::optional<network> parse_address(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  network n;
  if (inet_pton(AF_INET, text.c_str(), n.bytes.data()) == 1) {
    n.v4 = true;
    n.prefix = 32;
    return n;
  }
  if (inet_pton(AF_INET6, text.c_str(), n.bytes.data()) != 1) return std::nullopt;
  n.prefix = 128;
  // The 96-bit prefix ::ffff:0:0/96, under which IPv6 carries IPv4 addresses.
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(n.bytes.data(), mapped, sizeof mapped) == 0) {
    std::memmove(n.bytes.data(), n.bytes.data() + 12, 4);
    // After the move bytes 4 to 15 still hold parts of the mapped form; clearing them leaves the
    // same bytes as an address read as IPv4.
    std::memset(n.bytes.data() + 4, 0, 12);
    n.v4 = true;
    n.prefix = 32;
  }
  return n;
}

// What each option does with its value; the value is "" for a flag.
struct option_spec {
  // parse_options() uses this to decide whether to consume the next argument and whether "=value"
  // is allowed.
  bool takes_value;
  std::function<std::string(options&, const std::string&)> apply;  // returns an error or ""
};

// Stores the number in `field` when it lies in the range and leaves `field` alone otherwise. The
// error text names the same bounds that were tested, so a changed limit in the table shows up in
// the message by itself.
std::string number_option(unsigned& field, const std::string& name, const std::string& value,
                          unsigned low, unsigned high = max_number) {
  const std::optional<unsigned> n = read_number(value, low, high);
  if (!n) {
    return name + ": '" + value + "' is not a whole number from " + std::to_string(low) + " to " +
           std::to_string(high);
  }
  field = *n;
  return "";
}

// Refuses "--db=" and an empty argument alike, so an empty field keeps meaning that no file was
// named.
std::string path_option(std::string& field, const std::string& name, const std::string& value) {
  if (value.empty()) return name + ": the file name is empty";
  field = value;
  return "";
}

std::string flag(bool& field) {
  field = true;
  return "";
}

// Checks the entry but keeps its text, in the order given. `name` is the ready-made start of the
// message, "--white-list: " for the option and "" for a bare argument, hence no separator here.
std::string white_list_option(options& o, const std::string& name, const std::string& value) {
  if (!parse_network(value)) return name + "'" + value + "' is not an address or network";
  o.white_list.push_back(value);
  return "";
}

std::string fleet_urls_option(options& o, const std::string& value) {
  // A later --fleet replaces the list of an earlier one instead of adding to it.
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
  // The member pointer lets one function serve several string fields of fleet_settings. `name` is
  // captured by value because the entry stays in the static table long after this call's argument
  // is gone.
  return {true, [field, name](options& o, const std::string& v) -> std::string {
            if (v.empty()) return name + ": the file name is empty";
            o.fleet.*field = v;
            return "";
          }};
}

// Records what the run is to do. action::watch stands for no action chosen yet, so a second action
// is refused, even the same one twice, as in "--list --list".
std::string set_action(options& o, action a, const std::string& name) {
  if (o.what != action::watch) {
    return name +
           ": only one of --dry-run, --check, --list, --stats, --ban, --unban, --unban-all, "
           "--version, --help";
  }
  o.what = a;
  return "";
}

// --ban A, --unban A: one address, or for --unban also an IPv6 network as
// --list names it; --ban -: the addresses of standard input.
std::string address_action(options& o, action a, const std::string& name, const std::string& v) {
  // Only --ban knows "-"; for --unban it goes on to ban_target(), which refuses it as no address.
  if (a == action::ban && v == "-") {
    o.address = v;
    return set_action(o, a, name);
  }
  // plain_address() refuses anything with a slash, so --ban takes single addresses, while
  // ban_target() also accepts an IPv6 network. Both return one canonical spelling, so
  // "2001:DB8:0::1" is stored as "2001:db8::1", whichever way it was typed.
  const std::optional<std::string> target = a == action::ban ? plain_address(v) : ban_target(v);
  if (!target) return name + ": '" + v + "' is not an address";
  o.address = *target;
  return set_action(o, a, name);
}

// Maps each option's full name, dashes included, to what it does. The table is built once, on the
// first call, and only read afterwards. --dry-run is missing because its value is optional, and a
// bare --fleet is caught before the lookup; parse_options() handles both. A new option needs an
// entry here and a line in help_text().
const std::map<std::string, option_spec>& option_table() {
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
          // The lower bound is 2, so a single failed attempt can never be set as the limit that
          // bans.
          return number_option(o.fail_limit, "--fail-limit", v, 2);
        }}},
      {"--db",
       {true, [](options& o, const std::string& v) { return path_option(o.db, "--db", v); }}},
      {"--white-list-file",
       {true,
        [](options& o, const std::string& v) {
          return path_option(o.white_list_file, "--white-list-file", v);
        }}},
      {"--metrics-file",
       {true,
        [](options& o, const std::string& v) {
          return path_option(o.metrics_file, "--metrics-file", v);
        }}},
      {"--options-file",
       {true,
        [](options& o, const std::string& v) {
          return path_option(o.options_file, "--options-file", v);
        }}},
      {"--firewall",
       {true,
        [](options& o, const std::string& v) -> std::string {
          if (v == "ufw") {
            o.firewall = firewall_kind::ufw;
          } else if (v == "nftables") {
            o.firewall = firewall_kind::nftables;
          } else {
            return "--firewall: '" + v + "' is neither ufw nor nftables";
          }
          return "";
        }}},
      {"--ipv6-prefix",
       {true,
        [](options& o, const std::string& v) {
          // 128 counts each address alone; the lower bound of 1 keeps out /0, which would put the
          // whole of IPv6 into one network.
          return number_option(o.ipv6_prefix, "--ipv6-prefix", v, 1, 128);
        }}},
      {"--ban-growth",
       {true,
        [](options& o, const std::string& v) -> std::string {
          const std::optional<double> f = read_factor(v);
          if (!f) return "--ban-growth: '" + v + "' is not a number from 1 to 100";
          o.ban_growth = *f;
          return "";
        }}},
      {"--max-ban-minutes",
       {true,
        [](options& o, const std::string& v) {
          return number_option(o.max_ban_minutes, "--max-ban-minutes", v, 1);
        }}},
      {"--minutes",
       {true, [](options& o,
                 const std::string& v) { return number_option(o.minutes, "--minutes", v, 1); }}},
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
      {"--from-start", {false, [](options& o, const std::string&) { return flag(o.from_start); }}},
      {"--json", {false, [](options& o, const std::string&) { return flag(o.json); }}},
      {"--check",
       {false,
        [](options& o, const std::string&) { return set_action(o, action::check, "--check"); }}},
      {"--list",
       {false,
        [](options& o, const std::string&) { return set_action(o, action::list, "--list"); }}},
      {"--stats",
       {false,
        [](options& o, const std::string&) { return set_action(o, action::stats, "--stats"); }}},
      {"--ban",
       {true, [](options& o,
                 const std::string& v) { return address_action(o, action::ban, "--ban", v); }}},
      {"--unban",
       {true, [](options& o,
                 const std::string& v) { return address_action(o, action::unban, "--unban", v); }}},
      {"--unban-all",
       {false, [](options& o,
                  const std::string&) { return set_action(o, action::unban_all, "--unban-all"); }}},
      {"--version",
       {false, [](options& o,
                  const std::string&) { return set_action(o, action::version, "--version"); }}},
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
      {"--fleet-max-active",
       {true,
        [](options& o, const std::string& v) {
          return number_option(o.fleet.max_active, "--fleet-max-active", v, 1);
        }}},
      {"--fleet-min-origins",
       {true,
        [](options& o, const std::string& v) {
          return number_option(o.fleet.min_origins, "--fleet-min-origins", v, 1);
        }}},
      {"--fleet-batch",
       {true,
        [](options& o, const std::string& v) {
          return number_option(o.fleet.batch, "--fleet-batch", v, 1, 256);
        }}},
      {"--help",
       {false,
        [](options& o, const std::string&) { return set_action(o, action::help, "--help"); }}},
  };
  return table;
}

// Cross-option rules, once every argument is read.
std::string check(const options& o, bool log_given) {
  // The journal and standard input have no file start to go back to, and --dry-run names its input
  // itself, so the option is left with --log FILE.
  if (o.from_start && (o.log == "journal" || o.log == "-" || o.what == action::dry_run)) {
    return "--from-start: needs --log FILE";
  }
  // `log_given` is needed because o.log holds a default: its value alone cannot tell "--log
  // journal" from no --log at all.
  if (log_given && o.what == action::dry_run)
    return "--log: --dry-run reads FILE or standard input";
  const fleet_settings& f = o.fleet;
  // The joined text is empty exactly when none of the five fields was set. The numeric fleet
  // limits are not part of the test, so they may stand without --fleet URL.
  if (f.urls.empty() && !(f.id + f.creds + f.tls_ca + f.tls_cert + f.tls_key).empty()) {
    return "--fleet-*: needs --fleet URL";
  }
  // `lift` is set by a --fleet without a URL. Testing it here rather than at the argument lets
  // "--fleet --unban A" work as well as "--unban A --fleet".
  if (f.lift && o.what != action::unban && o.what != action::unban_all) {
    return "--fleet: needs URL[,URL...], or --unban or --unban-all to lift on every host";
  }
  if (o.json && o.what != action::list) return "--json: only with --list";
  // 0 means not given: the table's lower bound for --minutes is 1, so no argument can produce it.
  if (o.minutes != 0 && o.what != action::ban) return "--minutes: only with --ban";
  // Compared after the last argument, so the order of the two options does not matter. It also
  // catches one option set against the other's default: "--ban-minutes 20000" alone exceeds the
  // default maximum of 10080 and needs a larger --max-ban-minutes beside it.
  if (o.max_ban_minutes < o.ban_minutes) {
    return "--max-ban-minutes: " + std::to_string(o.max_ban_minutes) + " is less than " +
           "--ban-minutes " + std::to_string(o.ban_minutes);
  }
  return "";
}

}  // namespace

// Reads the arguments from left to right and stops at the first error. On an error `opts` holds
// whatever was read up to then and check() has not run, so a caller must look at `error` before
// using it. Where an option replaces its field, the last use wins; white-list entries add up.
parse_result parse_options(const std::vector<std::string>& args) {
  parse_result result;
  options& o = result.opts;
  bool log_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--dry-run" has 9 characters, so this takes the bare option and "--dry-run=FILE". Something
    // like "--dry-runs" falls through to the table and is reported as unknown.
    if (arg.rfind("--dry-run", 0) == 0 && (arg.size() == 9 || arg[9] == '=')) {
      result.error = set_action(o, action::dry_run, "--dry-run");
      if (arg.size() > 9) {
        // Skips the 9 characters of the name and the '='. "--dry-run=" leaves an empty name, which
        // is refused below.
        o.dry_run_file = arg.substr(10);
      } else if (i + 1 < args.size() && (args[i + 1] == "-" || args[i + 1].rfind('-', 0) != 0)) {
        o.dry_run_file = args[++i];
      }
      if (o.dry_run_file.empty()) result.error = "--dry-run: the file name is empty";
    } else if (arg == "--fleet" && (i + 1 == args.size() || args[i + 1].rfind("--", 0) == 0)) {
      // --unban A --fleet: no URL, the running service's fleet lifts it.
      o.fleet.lift = true;
    } else if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      // Splits at the first '=', so a value may hold further ones. Without '=' the name is the
      // whole argument.
      const std::size_t equals = arg.find('=');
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
        // Three sources in turn: nothing for a flag, the text after '=', or the next argument,
        // which is consumed by the ++i. That argument is taken whatever it looks like, so in "--db
        // --json" the file is named "--json". The check above has made sure that it exists.
        const std::string value = !option->second.takes_value   ? ""
                                  : equals != std::string::npos ? arg.substr(equals + 1)
                                                                : args[++i];
        log_given = log_given || name == "--log";
        result.error = option->second.apply(o, value);
      }
    } else if (arg.rfind('-', 0) == 0) {
      // Single-dash words end up here, and so do "-" and "--" on their own: there is no short
      // option and no end-of-options mark.
      result.error = "unknown option '" + arg + "'";
    } else {
      // A bare argument is a white-list entry, the same as --white-list.
      result.error = white_list_option(o, "", arg);
    }
    if (!result.error.empty()) return result;
  }
  result.error = check(o, log_given);
  return result;
}

// The text is kept by hand: the defaults and limits in it are not taken from the table or from
// `options`, so a change there has to be repeated here. As a raw string it may contain quotes and
// backslashes, but a closing parenthesis directly followed by a double quote would end it.
std::string help_text() {
  return R"(Usage: ssh_watch [OPTION]... [ADDRESS|NETWORK]...
Reads OpenSSH's log and bans, through the firewall, the addresses that fail to
log in too often; each ban is lifted after its time. Loopback addresses, the
address in $SSH_CLIENT and the addresses and networks named on the command
line or in the white-list file are never banned; bans of them found in the ban
list at start are lifted.

  --ban-minutes N      how long a first ban lasts (default 60)
  --ban-growth F       each ban of an address banned before lasts F times its
                       last one, 1 to 100 (default 4; 1 keeps every ban the same)
  --max-ban-minutes N  the longest ban (default 10080, one week)
  --fail-minutes N     the failure window (default 10)
  --fail-limit N       failed attempts in one window that ban, 2 or more (default 5)
  --firewall F         ufw: one ufw rule per ban (default); nftables: elements of
                       kernel sets in the table inet fendrix, for many bans
  --ipv6-prefix P      count and ban IPv6 addresses as their /P network, 1 to 128
                       (default 64; 128 is the address alone)
  --db FILE            the ban list file (default /var/lib/ssh_watch/bans.db);
                       FILE.lock, FILE.sock, FILE.cursor and FILE.state (failure
                       records and ban history) live beside it
  --white-list A       never ban the address or network A (A/len, IPv4 or IPv6);
                       repeatable, as are ADDRESS|NETWORK arguments
  --white-list-file F  never ban the addresses and networks in F, one a line,
                       '#' starts a comment; read again on SIGHUP
  --mode MODE          normal: failed authentications and refused users (default);
                       aggressive: also probes that never authenticate
  --log SOURCE         journal: the systemd journal, units ssh and sshd (default);
                       -: standard input; FILE: a log file followed across
                       rotation, from its end
  --from-start         with --log FILE, read FILE from its start; lines older
                       than the failure window still count for nothing
  --metrics-file F     write the statistics to F in Prometheus' text format
                       every minute (node_exporter's textfile collector)
  --options-file F     on SIGHUP, read the options again from the line
                       SSH_WATCH_OPTIONS="..." of F (default, under systemd:
                       /etc/default/ssh_watch)
  --check              check the options, the options file a reload reads, the
                       white-list file and the fleet's files, then exit: 0 when
                       good, 2 naming the fault (the unit's ExecReload runs it)
  --dry-run [FILE]     read a log (FILE, or standard input when FILE is absent or
                       -) and touch neither the firewall nor the ban list; print
                       each line that is evidence of a failed login as
                       LINE<TAB>ADDRESS<TAB>FORM<TAB>new|same, then 'would ban A'
                       for each address the tool would ban, counting in the
                       log's own time
  --list               print the bans as ADDRESS<TAB>SINCE<TAB>DUE<TAB>REASON
                       <TAB>ORIGIN, from the running tool when one runs, else
                       from the ban list; a ban the firewall does not enforce
                       (ufw inactive) ends in <TAB>recorded, not enforced
  --json               with --list, print one JSON array of the bans instead
  --stats              print the running tool's statistics since its start
  --ban ADDRESS        ban ADDRESS now, for --ban-minutes or --minutes N
  --ban -              ban every address of standard input, one
                       'ADDRESS [MINUTES]' a line ('#' starts a comment; blank
                       lines are skipped), at most 1000000, in batches, with a
                       'progress: banned N of M addresses' line per batch; a bad
                       line bans nothing and is named (exit 2); exit 0 when each
                       address is banned, already banned or white-listed
  --minutes N          with --ban, the ban's length in minutes (for --ban -, of
                       the lines that name none)
  --unban ADDRESS      lift the ban of ADDRESS (or of an IPv6 network NET/P)
                       now; exit 1 when it was not banned
  --unban-all          lift every ban now
  --version            print the version
  --fleet URL[,URL...] share bans with the other hosts of a fleet through the
                       NATS JetStream servers at URL (nats:// or tls://)
  --fleet-id ID        this host's id in the fleet, A-Z a-z 0-9 _ - (default:
                       the host name up to its first dot)
  --fleet-creds FILE   a NATS credentials file to log in with
  --fleet-tls-ca FILE  the CA that signed the servers' certificates
  --fleet-tls-cert FILE, --fleet-tls-key FILE
                       this host's client certificate and its key
  --fleet-max-per-minute N
                       take at most N bans a minute from each other host, counted
                       as they arrive; the rest are refused and logged (default 600)
  --fleet-max-active N hold at most N active bans from each other host (default
                       100000)
  --fleet-min-origins K
                       enforce a fleet ban only once K hosts reported the address
                       (this host's own ban counts as one; default 1)
  --fleet-batch N      send up to N bans in one message (1 to 256, default 256);
                       1 sends each ban alone, the only form a 0.3.0 host reads
  --unban ADDRESS --fleet, --unban-all --fleet
                       also lift this host's fleet bans of it on every host
  --help               print this help

--ban, --unban and --unban-all go through the running tool when one runs on
the ban list, else work on the file. SIGHUP reads the white list, the limits,
the ban length, the mode and the metrics file again; SIGTERM and SIGINT stop.

A log FILE that does not exist yet is waited for, and read from its start once
it appears.

Exit status: 0 when all went well, 1 on a failure at run time, 2 on a usage or
configuration error (an unknown option, a white-list, TLS or credentials file
that cannot be read, a malformed fleet id, a log FILE that is no regular file),
after which the unit does not restart the tool.
)";
}

std::optional<network> parse_network(const std::string& text) {
  const std::size_t slash = text.find('/');
  std::optional<network> n = parse_address(text.substr(0, slash));
  // Without a slash the result is the single address, with the full prefix that parse_address()
  // gave it.
  if (!n || slash == std::string::npos) return n;
  const std::string length = text.substr(slash + 1);
  // parse_address() has already turned a mapped address into IPv4, so the colon in the text is the
  // remaining sign that the length was written on the 128-bit scale.
  const bool mapped = n->v4 && text.find(':') != std::string::npos;
  const unsigned most = mapped ? 128 : n->prefix;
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

// Compares the leading `prefix` bits byte by byte. Text that is no address, or one of the other
// family, is not contained; a mapped address counts as IPv4. With prefix 0 the loop does not run,
// so each address of the family matches.
bool network::contains(const std::string& address) const {
  const std::optional<network> a = parse_address(address);
  if (!a || a->v4 != v4) return false;
  unsigned bits = prefix;
  // `bits` is unsigned, so the step stops at 0 explicitly; subtracting 8 from a smaller rest would
  // wrap around and run past the array.
  for (std::size_t i = 0; bits > 0; ++i, bits = bits > 8 ? bits - 8 : 0) {
    // A full byte compares whole, the last one by its upper bits. For /20 the masks are ff, ff
    // and, with 4 bits left, f0.
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a->bytes[i] & mask) != (bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<std::string> plain_address(const std::string& text) {
  if (text.find('/') != std::string::npos) return std::nullopt;
  const std::optional<network> n = parse_address(text);
  if (!n) return std::nullopt;
  // INET6_ADDRSTRLEN is the larger of the two address lengths, so the buffer holds either family.
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(n->v4 ? AF_INET : AF_INET6, n->bytes.data(), buffer, sizeof buffer);
  return std::string(buffer);
}

// Gives the canonical name of something that can be banned: a plain address, or an IPv6 network as
// "NET/P". IPv4 networks are refused, mapped ones included, and so is /0.
std::optional<std::string> ban_target(const std::string& text) {
  if (text.find('/') == std::string::npos) return plain_address(text);
  std::optional<network> n = parse_network(text);
  if (!n || n->v4 || n->prefix == 0) return std::nullopt;
  // Clears the host bits from the first bit after the prefix to the last, so that different
  // spellings of one network give the same name: "2001:db8::1/64" becomes "2001:db8::/64".
  for (unsigned bit = n->prefix; bit < 128; ++bit) {
    n->bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, n->bytes.data(), buffer, sizeof buffer);
  return std::string(buffer) + "/" + std::to_string(n->prefix);
}

std::string default_options_file() {
  // systemd sets INVOCATION_ID for the processes of a unit, so its presence tells a service from a
  // run by hand. The latter gets "", no options file.
  return std::getenv("INVOCATION_ID") != nullptr ? "/etc/default/ssh_watch" : "";
}

namespace {

// The value after "NAME=" as EnvironmentFile= reads it: a double-quoted value
// undoes backslash escapes, a single-quoted one is taken as it is, a bare one
// ends at the line's end with its trailing blanks cut.
std::optional<std::string> unquote(const std::string& value) {
  if (value.empty() || (value[0] != '"' && value[0] != '\'')) {
    // For an empty or blank value find_last_not_of() returns npos, and npos + 1 is 0, so the
    // result is an empty string and not an error.
    return value.substr(0, value.find_last_not_of(" \t") + 1);
  }
  const char quote = value[0];
  std::string text;
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (value[i] == quote) {
      // Only blanks may follow the closing quote. Text after it, as in "a" "b", makes the value
      // malformed instead of being joined or dropped.
      if (value.find_first_not_of(" \t", i + 1) != std::string::npos) return std::nullopt;
      return text;
    }
    // Steps over the backslash so that the next character is added unseen by the quote test; an
    // escaped quote therefore does not close the value. In single quotes the backslash is an
    // ordinary character.
    if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
    text += value[i];
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

// Finds the assignments of SSH_WATCH_OPTIONS and returns the last one's words. No assignment gives
// an empty list without an error, the same as an empty value. `error` is written only on a failure
// and never cleared, so it must be empty on entry if the caller tests it afterwards.
std::vector<std::string> options_file_words(const std::string& text, std::string& error) {
  static const std::string name = "SSH_WATCH_OPTIONS=";
  std::vector<std::string> words;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    // Clamping npos to the size lets a last line without a newline be read like the others;
    // `start` then passes the end and the loop stops.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::size_t first = line.find_first_not_of(" \t");
    // The name has to come first after any blanks, so a line commented out with '#' does not
    // match.
    if (first == std::string::npos || line.compare(first, name.size(), name) != 0) continue;
    const std::optional<std::string> value = unquote(line.substr(first + name.size()));
    if (!value) {
      // This ends the search at once, so a malformed assignment is an error even when a good one
      // follows it.
      error = "line " + std::to_string(number) + ": unbalanced quotes";
      return {};
    }
    // The last assignment wins, as in EnvironmentFile=.
    words.clear();
    // Words are split at blanks alone, after the outer quotes are gone. Quotes left inside the
    // value do not group, so an option value with a blank in it cannot be written here.
    for (std::size_t at = value->find_first_not_of(" \t\n"); at != std::string::npos;) {
      const std::size_t stop = value->find_first_of(" \t\n", at);
      words.push_back(value->substr(at, stop - at));
      at = value->find_first_not_of(" \t\n", stop);
    }
  }
  return words;
}

// Lists the variables other than SSH_WATCH_OPTIONS, each with its line number, so that a misspelt
// name can be reported instead of silently having no effect. "export SSH_WATCH_OPTIONS=..." is
// listed too, since "export" becomes part of the name, and options_file_words() does not read such
// a line.
std::vector<std::string> unknown_variables(const std::string& text) {
  std::vector<std::string> names;
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::size_t first = line.find_first_not_of(" \t");
    const std::size_t equals = line.find('=');
    // Blank lines, comments starting with '#' or ';' and lines without '=' assign nothing and are
    // passed over.
    if (first == std::string::npos || line[first] == '#' || line[first] == ';' ||
        equals == std::string::npos) {
      continue;
    }
    const std::string name =
        line.substr(first, line.find_last_not_of(" \t", equals - 1) + 1 - first);
    if (name != "SSH_WATCH_OPTIONS")
      names.push_back(name + " (line " + std::to_string(number) + ")");
  }
  return names;
}

// Returns the options of a run as the file gives them, built on the defaults and not on the
// options in force. `error` must be empty on entry, since it is tested after the words are read.
// `unknown` is added to, not replaced, and is filled even when the file is then refused.
std::optional<options> read_options_file(const std::string& path, std::string& error,
                                         std::vector<std::string>& unknown) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::vector<std::string> names = unknown_variables(text.str());
  unknown.insert(unknown.end(), names.begin(), names.end());
  std::vector<std::string> words = options_file_words(text.str(), error);
  if (!error.empty()) {
    error = path + ": " + error;
    return std::nullopt;
  }
  // Added last so that it overrides an --options-file inside the file: the result names the file
  // it was read from, and the next reload reads the same one.
  words.insert(words.end(), {"--options-file", path});
  const parse_result parsed = parse_options(words);
  // An action such as --list or --help parses well but does not describe a run, so the file is
  // refused when it holds one.
  if (!parsed.error.empty() || parsed.opts.what != action::watch) {
    error = path + ": " + (parsed.error.empty() ? "not the options of a run" : parsed.error);
    return std::nullopt;
  }
  return parsed.opts;
}

// Returns the entries as written, in file order. One malformed line rejects the whole file, so a
// typing error cannot quietly leave an address unprotected. An empty result can also be a file
// without entries; `error` tells the two apart.
std::vector<std::string> read_white_list_file(const std::string& path, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = path + ": " + std::strerror(errno);
    return {};
  }
  std::vector<std::string> entries;
  std::size_t number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    line = line.substr(0, line.find('#'));
    // '\r' counts as a blank so that files with CRLF line ends are read; otherwise it would stay
    // on the entry and fail parse_network().
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const std::string entry = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
    if (!parse_network(entry)) {
      error =
          path + ":" + std::to_string(number) + ": '" + entry + "' is not an address or network";
      return {};
    }
    entries.push_back(entry);
  }
  // getline() also stops at the normal end of the file; bad() is set only by a failed read. The
  // entries read up to that point are still returned, so the caller has to test `error` first.
  if (file.bad()) error = path + ": read error";
  return entries;
}

}  // namespace ssh_watch
