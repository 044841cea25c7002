// The vocabulary that the ban manager and its host program share: which
// firewall holds the bans, the options of a manager, the records of a ban,
// what a ban request came to, the events a listener hears and the counters.
// Plain values only: <velkor/fendrix.h> includes this header, and so do the
// library's own units that need the types but not the class.

#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace velkor {

// Which firewall holds the bans.
enum class firewall {
  // One "ufw prepend deny from A to any comment fendrix" rule per ban (for a
  // service with ports, one "... to any port P proto tcp ..." rule per port),
  // run one command at a time (a few hundred milliseconds each, more as the
  // rules grow). The default.
  ufw,
  // Elements of kernel sets in the library's own nftables table "inet
  // fendrix", each with the ban's remaining time as its timeout, added and
  // removed through libnftables in one transaction per batch. Its input chain
  // runs before every other filter (priority -300) and drops every packet
  // from a banned source (for a service with ports, every TCP packet to one
  // of them), established connections included. The library never reads or
  // changes any other table.
  nftables,
};

// One active ban.
struct _ban {
  std::string ip;         // the address, or "NET/P" for an IPv6 network (ipv6_prefix below)
  time_t banned_at{};     // seconds since the epoch, from time()
  time_t duration{};      // seconds the ban lasts; due at banned_at + duration
  std::string reason{};   // why: a log form ("failed-password"), "manual", "fleet"; may be ""
  std::string origin{};   // the host id a fleet ban came from; "" for this host's own
  std::string service{};  // the service whose failures made it (set_service()); "" for none
  // False when the ban is recorded but its rule or element is not known to
  // hold: ufw is inactive, or its command timed out. As of the last answer
  // of the firewall (a ban, enforcing(), or the worker's check each sweep).
  bool enforced = true;
};

// The failure record of one address: its current window.
struct _fail {
  time_t first_fail{};  // time() at the oldest failure still inside the window
  std::uint32_t count{};
};

// Everything that is not one of the constructor's four numbers. Later
// releases add members with defaults, so aggregate initialisation by name
// keeps working: `velkor::options o; o.backend = velkor::firewall::nftables;`.
struct options {
  firewall backend = firewall::ufw;
  // IPv6 failures are counted, and IPv6 addresses banned, white-list-checked,
  // looked up and lifted, as their /ipv6_prefix network (1-128; 128 is the
  // address itself). IPv4 is always one address.
  unsigned ipv6_prefix = 128;
  // A ban of an address whose last ban ended within `remember_minutes` lasts
  // ban_growth times that ban (the first one ban_minutes), at most
  // max_ban_minutes. 1 (the default) keeps every ban at ban_minutes.
  double ban_growth = 1;
  unsigned max_ban_minutes = 7 * 24 * 60;
  unsigned remember_minutes = 30 * 24 * 60;
  // Memory for the failure records, in bytes, for the object's own and for
  // each service's (set_service()) alike. Records of whole failure times
  // take a quarter of it; past them, addresses are counted in a table of
  // hashed counters (the rest of it, allocated only when needed), which
  // never counts fewer failures than there were (see failures.h for the
  // bound on how many more). At least 64 KiB.
  std::size_t fail_memory = std::size_t{64} << 20;
  // Memory for the active bans, in bytes: a ban costs at most 64 of them, so
  // a ban list of more lines than ban_memory / 64 (the default: 16.7 million)
  // is refused at construction. At least 64 KiB.
  std::size_t ban_memory = std::size_t{1} << 30;
  // When not empty: failure records and ban history are kept in this file
  // (written atomically at least once a sweep when they changed, and at
  // destruction; read at construction), so a restart loses at most one
  // sweep's failures. Empty: they live in memory only.
  std::string state_file;
};

// What one ban request came to.
enum class ban_status {
  banned,           // the rule or element now holds (new, restarted or put back)
  white_listed,     // refused: on the white list
  not_an_address,   // refused: not one IPv4 or IPv6 address
  file_error,       // refused: the ban list could not be written; nothing ran
  operator_rule,    // not recorded: a rule that is not ours already blocks the address (ufw)
  refused,          // not recorded: the firewall refused; `message` has its reason
  kept_unenforced,  // recorded, but not enforced yet: the command timed out, or ufw is inactive
};

struct ban_outcome {
  ban_status status = ban_status::refused;
  std::string message;  // one line naming the cause, "" for banned
  std::string ip;       // what was banned: the canonical address or network text
  time_t duration = 0;  // seconds, when banned or kept
  bool ok() const { return status == ban_status::banned; }
};

// How a ban is made, beyond its address.
// Initialised by position, e.g. `velkor::ban_request{"203.0.113.7", 600, "manual"}`; what is
// left out takes its default.
struct ban_request {
  std::string ip{};
  time_t duration = 0;   // seconds; 0 is the object's length (grown for a returning address)
  std::string reason{};  // kept with the ban; "" for none
  std::string origin{};  // the fleet host a ban came from; "" for this host's own
  // The service it is for: its ban length (set_service()) when `duration` is
  // 0, kept with the ban. "" (none) takes the object's length.
  std::string service{};
};

// What happened, for an audit log or a fleet publisher.
struct ban_event {
  enum kind { banned, lifted, refused, restored } what = banned;
  std::string ip;
  time_t duration = 0;    // banned, restored: seconds
  time_t due = 0;         // banned, restored: when the ban ends
  std::string reason;     // banned: the request's; lifted: "due", "manual"; refused: the message
  std::string origin;     // "" for this host's own
  std::string service{};  // the ban's service; "" for none
};

// Counters since construction.
struct statistics {
  std::uint64_t bans = 0;      // bans that hold (new or restarted)
  std::uint64_t lifts = 0;     // bans lifted, when due or by hand
  std::uint64_t refused = 0;   // ban requests that did not end in a ban, white list included
  std::uint64_t restored = 0;  // rules or elements put back by restore()
  std::uint64_t active = 0;    // active bans now
  std::uint64_t failures = 0;  // failure records now
  std::uint64_t unenforced = 0;  // active bans recorded but not enforced (see _ban::enforced)
};

}  // namespace velkor
