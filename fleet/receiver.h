// What a host does with each message of the stream: the checks, the
// per-origin caps, the fleet's own addresses that no fleet ban may name, the
// optional agreement of several origins, and the time left of the origin's
// ban. No I/O, no clock of its own: the caller passes the time, so tests
// drive it directly.
//
// What `at` is trusted for: only to tell that an origin's ban has run out
// and to take less than `for` when the ban began a while ago. It never
// lengthens a ban (a clock ahead counts as now), never counts toward a cap
// (the caps count arrivals), and never shortens a ban held here (the ban
// manager keeps the later end of the two).
//
// Thread safety: none; one reader thread owns an object.

#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "message.h"

namespace velkor::fleet {

// Why a message was refused; each has a fixed name for the audit line and
// the counters (refusal_name).
enum class refusal {
  malformed,      // not one of the forms, or a subject that is not the fleet's
  forged_origin,  // its origin is not its subject's host id
  too_long,       // longer than max_duration
  future,         // stamped further ahead than max_clock_skew
  over_rate,      // past the origin's bans a minute, counted as they arrive
  over_active,    // past the active bans an origin may hold here
  white_listed,   // on this host's white list
  fleet_server,   // an address of one of the fleet's NATS servers
  fleet_member,   // an address a fleet member announced as its own
  did_not_hold,   // the firewall did not take it (sent again later)
};
inline constexpr std::size_t refusal_kinds = 10;

// "malformed", "forged-origin", "too-long", "future", "over-rate",
// "over-active", "white-listed", "fleet-server", "fleet-member",
// "did-not-hold".
const char* refusal_name(refusal r);

struct receiver_limits {
  std::string own_id;               // this host's id: its messages are skipped
  time_t max_duration = 7 * 86400;  // longer bans are refused
  unsigned max_per_minute = 600;    // bans per origin and minute, as they arrive
  unsigned min_ipv6_prefix = 64;    // shortest IPv6 network accepted
  time_t max_clock_skew = 300;      // an `at` further in the future is refused
  std::size_t max_active = 100000;  // active bans one origin may hold here
  unsigned min_origins = 1;         // distinct origins that must report an address
};

struct verdict {
  enum kind {
    apply,     // ban `message.ip` for `remaining` seconds
    own,       // this host's own message: nothing to do
    expired,   // the origin's ban has run out: nothing to do
    refused,   // `why` and `reason` say why; log it
    capped,    // over a cap: counted like refused; log `reason` when `say_capped`
    pending,   // remembered until min_origins origins agree; nothing enforced yet
    lift,      // lift the fleet bans of `lifted.target` from `lift_origin` ("" any)
    announce,  // a member's addresses, taken in; nothing to do
  } what = refused;
  ban_message message;
  time_t remaining = 0;
  refusal why = refusal::malformed;
  std::string reason;
  bool say_capped = false;  // the first refusal of this origin in this minute
  lift_message lifted;
  std::string lift_origin;
};

class receiver {
 public:
  explicit receiver(receiver_limits limits) : limits_(std::move(limits)) {}

  // The verdict on `text`, which came on `subject` at `now`: on
  // "fendrix.bans.<id>" a ban or a lift of that host's bans, on
  // "fendrix.hosts.<id>" its addresses, on "fendrix.ops.<name>" an
  // operator's lift of anyone's. A message whose origin is not its
  // subject's token is refused, so that a host's publish permission on its
  // own subject vouches for the origin. `local_evidence` says whether this
  // host has reasons of its own to ban the address (it counts as one origin).
  // Costs O(size of text) plus O(log n) in the origins and addresses kept;
  // an origin at its active cap costs one pass over its bans a minute.
  verdict judge(const std::string& subject, const std::string& text, time_t now,
                bool local_evidence = false);

  // The verdicts on a message of one or more lines (message.h), one per
  // line in order, each judged by judge() on its own with `local[i]` (false
  // past its end) as its local evidence. One refused verdict for the whole
  // message when it breaks the bounds of a message, holds more than one line
  // on a subject other than "fendrix.bans.<id>", or when any line names
  // another origin than its subject's. The caps count the lines' bans.
  // Costs judge() per line.
  std::vector<verdict> judge_message(const std::string& subject, const std::string& text,
                                     time_t now, const std::vector<bool>& local = {});

  // The verdicts on a part of `origin`'s list of live bans (message.h), as
  // judge_message() gives them for a message on "fendrix.bans.<origin>",
  // but not counted toward the origin's bans a minute: a host that joins
  // takes the bans the fleet holds already at once (the cap of active bans
  // still counts them). Costs judge_message().
  std::vector<verdict> judge_snapshot(const std::string& origin, const std::string& text,
                                      time_t now);

  // The addresses of the fleet's servers, replacing the last ones.
  void set_servers(std::set<std::string> addresses) { servers_ = std::move(addresses); }

  // Why `ip` (an address or network) may not be banned by the fleet: "" when
  // it may, else the refusal's words. Costs O(log n), a network O(n).
  std::string special(const std::string& ip, refusal& why) const;

  // Bans refused over a cap since construction.
  std::uint64_t capped_count() const { return capped_; }

  // Addresses waiting for agreement; at most max_pending.
  std::size_t pending_count() const { return pending_.size(); }
  static constexpr std::size_t max_pending = 65536;

 private:
  struct origin_state {
    double tokens = -1;  // bans it may still send now; -1: full, never seen
    time_t filled_at = 0;
    std::uint64_t capped_unsaid = 0;  // refused since the last line said so
    time_t said_at = 0;
    std::map<std::string, time_t> active;  // address -> end of its ban here
  };
  verdict judge_ban(const std::string& sender, const std::string& text, time_t now, bool local);
  verdict judge_lift(const std::string& sender, bool any, const std::string& text);
  bool over_rate(origin_state& o, time_t now);
  bool agreed(const ban_message& m, time_t now, bool local);
  void cap_line(verdict& v, origin_state& o, const std::string& sender, time_t now,
                const std::string& what);

  receiver_limits limits_;
  std::map<std::string, origin_state> origins_;
  std::set<std::string> servers_;
  std::map<std::string, std::vector<std::string>> members_;  // id -> its addresses
  // address -> origin -> end of its report; at most max_pending addresses,
  // each with at most min_origins origins.
  std::map<std::string, std::map<std::string, time_t>> pending_;
  std::uint64_t capped_ = 0;
  bool counting_ = true;  // bans count toward the origins' bans a minute
};

// "fendrix.bans.<id>": the subject a host publishes its bans and lifts on.
std::string subject_of(const std::string& host_id);

// "fendrix.hosts.<id>": where it says its addresses.
std::string hosts_subject_of(const std::string& host_id);

}  // namespace velkor::fleet
