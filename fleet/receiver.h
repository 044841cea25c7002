// What a host does with each message of the stream: the checks, the
// per-origin cap and the time left of the origin's ban. No I/O, no clock of
// its own: the caller passes the time, so tests drive it directly.
//
// Thread safety: none; one reader thread owns an object.

#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "message.h"

namespace velkor::fleet {

struct receiver_limits {
  std::string own_id;               // this host's id: its messages are skipped
  time_t max_duration = 7 * 86400;  // longer bans are refused
  unsigned max_per_minute = 600;    // bans per origin and minute of their `at`
  unsigned min_ipv6_prefix = 64;    // shortest IPv6 network accepted
  time_t max_clock_skew = 300;      // an `at` further in the future is refused
};

struct verdict {
  enum kind {
    apply,    // ban `message.ip` for `remaining` seconds
    own,      // this host's own message: nothing to do
    expired,  // the origin's ban has run out: nothing to do
    refused,  // `reason` says why; log it
    capped,   // over the origin's cap; log `reason` when `first_capped`
  } what = refused;
  ban_message message;
  time_t remaining = 0;
  std::string reason;
  bool first_capped = false;  // the first refusal of this origin in this minute
};

class receiver {
 public:
  explicit receiver(receiver_limits limits) : limits_(std::move(limits)) {}

  // The verdict on `text`, which came on `subject` ("fendrix.bans.<id>"), at
  // `now`. A message whose origin is not its subject's token is refused, so
  // that a host's publish permission on its own subject vouches for the
  // origin. Costs O(size of text) plus O(log minutes kept) per origin.
  verdict judge(const std::string& subject, const std::string& text, time_t now);

  // Bans refused over the cap since construction.
  std::uint64_t capped_count() const { return capped_; }

 private:
  bool over_cap(const std::string& origin, time_t at, time_t now, bool& first);

  receiver_limits limits_;
  // origin -> minute of `at` -> bans accepted (and refused past the cap, as
  // the count above max_per_minute); minutes older than max_duration go.
  std::map<std::string, std::map<time_t, std::uint64_t>> counts_;
  std::uint64_t capped_ = 0;
};

// "fendrix.bans.<id>": the subject a host publishes on.
std::string subject_of(const std::string& host_id);

}  // namespace velkor::fleet
