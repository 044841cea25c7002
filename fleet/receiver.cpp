/*
 * Judges one message at a time and keeps a count of bans per origin and minute. judge() starts
 * from a refused verdict, so a failed check only has to fill in the reason. The cap is tested
 * last, so only a message that passed the other checks is counted.
 */
#include "receiver.h"

namespace velkor::fleet {
namespace {

const std::string subject_prefix = "fendrix.bans.";

}  // namespace

std::string subject_of(const std::string& host_id) {
  return subject_prefix + host_id;
}

verdict receiver::judge(const std::string& subject, const std::string& text, time_t now) {
  verdict v;
  if (subject.compare(0, subject_prefix.size(), subject_prefix) != 0 ||
      !valid_host_id(subject.substr(subject_prefix.size()))) {
    v.reason = "subject '" + subject + "' is not fendrix.bans.<host id>";
    return v;
  }
  const std::string sender = subject.substr(subject_prefix.size());
  if (sender == limits_.own_id) {
    v.what = verdict::own;
    return v;
  }
  std::string error;
  std::optional<ban_message> m = decode(text, limits_.min_ipv6_prefix, error);
  if (!m) {
    v.reason = "malformed message from " + sender + ": " + error;
    return v;
  }
  // Set before the checks below, so a refusal from here on carries the message too.
  v.message = *m;
  if (m->origin != sender) {
    v.reason = "origin " + m->origin + " sent on the subject of " + sender;
  } else if (m->duration > limits_.max_duration) {
    v.reason = "ban of " + m->ip + " from " + sender + " for " + std::to_string(m->duration) +
               " s is longer than the cap of " + std::to_string(limits_.max_duration) + " s";
  } else if (m->banned_at > now + limits_.max_clock_skew) {
    v.reason = "ban of " + m->ip + " from " + sender + " is stamped " +
               std::to_string(m->banned_at - now) + " s in the future";
  } else if (m->banned_at + m->duration <= now) {
    v.what = verdict::expired;
  } else if (over_cap(sender, m->banned_at, now, v.first_capped)) {
    v.what = verdict::capped;
    v.reason = sender + " is over its cap of " + std::to_string(limits_.max_per_minute) +
               " bans a minute; its bans of this minute are refused";
  } else {
    // With `now` 1000, a ban stamped 1100 for 600 s ends at 1700, which is 700 s away; the minimum
    // keeps it at 600.
    v.what = verdict::apply;
    // A clock ahead of ours must not lengthen the ban.
    v.remaining = std::min(m->duration, m->banned_at + m->duration - now);
  }
  return v;
}

bool receiver::over_cap(const std::string& origin, time_t at, time_t now, bool& first) {
  std::map<time_t, std::uint64_t>& minutes = counts_[origin];
  // judge() lets through only bans that have not run out and are within max_duration, so the
  // minute counted next is never older than those kept.
  minutes.erase(minutes.begin(), minutes.lower_bound((now - limits_.max_duration) / 60));
  std::uint64_t& count = minutes[at / 60];
  ++count;
  if (count <= limits_.max_per_minute) return false;
  // With a cap of 600 only the 601st ban sets `first`. The 1ULL makes the sum 64 bits wide, so the
  // largest cap does not wrap to zero.
  first = count == limits_.max_per_minute + 1ULL;
  ++capped_;
  return true;
}

}  // namespace velkor::fleet
