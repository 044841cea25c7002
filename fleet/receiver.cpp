/*
 * Turns stream messages into verdicts and keeps the per-origin state that later verdicts depend
 * on. judge_message() vets a message as a whole, then passes its lines in order to judge(), which
 * picks the ban, lift or address path by subject and text. A ban meets the checks on its own
 * fields first, then the fleet's own addresses, the rate bucket, the active cap and last the
 * agreement of origins. Lifts remove entries that bans left in origins_ and pending_;
 * announcements fill members_, which special() reads for later bans.
 */
#include "receiver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace velkor::fleet {
namespace {

const std::string bans_prefix = "fendrix.bans.", hosts_prefix = "fendrix.hosts.",
                  ops_prefix = "fendrix.ops.";

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// True when the IPv6 network "NET/LEN" holds `address`.
bool covers(const std::string& network, const std::string& address) {
  const std::size_t slash = network.find('/');
  // Without a slash it is a single address, so equal text is the whole test; both sides must be in
  // canonical form.
  if (slash == std::string::npos) return network == address;
  unsigned char net[16], one[16];
  if (inet_pton(AF_INET6, network.substr(0, slash).c_str(), net) != 1 ||
      inet_pton(AF_INET6, address.c_str(), one) != 1) {
    return false;
  }
  const unsigned bits = static_cast<unsigned>(std::stoul(network.substr(slash + 1)));
  if (std::memcmp(net, one, bits / 8) != 0) return false;
  const unsigned rest = bits % 8;
  // A /60 compares 60 / 8 = 7 whole bytes, then 4 bits of the eighth under the mask 0xf0. A /128
  // has to return here, since net[16] is past the array.
  if (rest == 0) return true;
  const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (net[bits / 8] & mask) == (one[bits / 8] & mask);
}

}  // namespace

const char* refusal_name(refusal r) {
  // Indexed by the enumerator's value: the names must keep the order of refusal, and a new kind
  // needs a name here and a larger refusal_kinds.
  static const char* const names[refusal_kinds] = {
      "malformed",   "forged-origin", "too-long",     "future",       "over-rate",
      "over-active", "white-listed",  "fleet-server", "fleet-member", "did-not-hold"};
  return names[static_cast<std::size_t>(r)];
}

std::string subject_of(const std::string& host_id) {
  return bans_prefix + host_id;
}

std::string hosts_subject_of(const std::string& host_id) {
  return hosts_prefix + host_id;
}

verdict receiver::judge(const std::string& subject, const std::string& text, time_t now,
                        bool local_evidence) {
  // A fresh verdict is already refused as malformed, so failing paths set a reason and, only where
  // it differs, why.
  verdict v;
  for (const std::string* prefix : {&bans_prefix, &hosts_prefix, &ops_prefix}) {
    if (!starts_with(subject, *prefix)) continue;
    const std::string sender = subject.substr(prefix->size());
    // A sender with a further dot, as in fendrix.bans.a.b, is no valid id; leaving the loop
    // reaches the malformed verdict at the end.
    if (!valid_host_id(sender)) break;
    if (prefix == &ops_prefix) return judge_lift(sender, true, text);
    // Its own addresses a host takes in as any member's.
    if (sender == limits_.own_id && prefix != &hosts_prefix) {
      v.what = verdict::own;
      return v;
    }
    if (prefix == &bans_prefix) {
      if (starts_with(text, "v=1 lift=")) return judge_lift(sender, false, text);
      return judge_ban(sender, text, now, local_evidence);
    }
    std::string error;
    std::optional<host_message> m = decode_host(text, error);
    if (!m) {
      v.reason = "malformed message from " + sender + ": " + error;
    } else if (m->id != sender) {
      v.why = refusal::forged_origin;
      v.reason = "host " + m->id + " sent on the subject of " + sender;
    } else {
      v.what = verdict::announce;
      members_[sender] = std::move(m->addresses);
    }
    return v;
  }
  v.reason = "subject '" + subject +
             "' is not fendrix.bans.<host id>, fendrix.hosts.<host id> or fendrix.ops.<name>";
  return v;
}

std::vector<verdict> receiver::judge_message(const std::string& subject, const std::string& text,
                                             time_t now, const std::vector<bool>& local) {
  const std::string sender = subject.substr(subject.rfind('.') + 1);
  verdict whole;
  std::string error;
  const std::optional<std::vector<std::string>> lines = split_lines(text, error);
  if (!lines) {
    whole.reason = "malformed message from " + sender + ": " + error;
    return {whole};
  }
  if (lines->size() == 1) return {judge(subject, text, now, !local.empty() && local[0])};
  if (!starts_with(subject, bans_prefix) || !valid_host_id(subject.substr(bans_prefix.size()))) {
    whole.reason = "malformed message from " + sender + ": more than one line on " + subject;
    return {whole};
  }
  if (sender == limits_.own_id) {
    whole.what = verdict::own;
    return {whole};
  }
  // One forged line makes the whole message suspect: none of it is taken.
  for (const std::string& line : *lines) {
    // This pass comes before any judge() call because judging spends tokens and records bans,
    // which a later refusal would not undo.
    const std::size_t at = line.find(" origin=");
    if (at == std::string::npos) continue;  // malformed: refused on its own below
    // 8 is the length of " origin=". When origin is the last field, find() gives npos and substr()
    // clamps the huge count to the end of the line.
    const std::size_t from = at + 8;
    const std::string origin = line.substr(from, line.find(' ', from) - from);
    if (origin == sender) continue;
    whole.why = refusal::forged_origin;
    whole.reason = "origin " + origin + " sent on the subject of " + sender + " in a message of " +
                   std::to_string(lines->size()) + " lines, all refused";
    return {whole};
  }
  std::vector<verdict> verdicts;
  for (std::size_t i = 0; i < lines->size(); ++i)
    verdicts.push_back(judge(subject, (*lines)[i], now, i < local.size() && local[i]));
  return verdicts;
}

std::vector<verdict> receiver::judge_snapshot(const std::string& origin, const std::string& text,
                                              time_t now) {
  // judge_ban() skips over_rate() while this is false, so no tokens are spent; it must be true
  // again before the next live message is judged.
  counting_ = false;
  std::vector<verdict> verdicts = judge_message(subject_of(origin), text, now);
  counting_ = true;
  return verdicts;
}

verdict receiver::judge_lift(const std::string& sender, bool any, const std::string& text) {
  verdict v;
  std::string error;
  std::optional<lift_message> m = decode_lift(text, limits_.min_ipv6_prefix, error);
  if (!m) {
    v.reason = "malformed message from " + sender + ": " + error;
    return v;
  }
  if (!any && m->origin != sender) {
    v.why = refusal::forged_origin;
    v.reason = "origin " + m->origin + " sent on the subject of " + sender;
    return v;
  }
  v.what = verdict::lift;
  v.lifted = *m;
  v.lift_origin = any ? "" : sender;
  // What the origin no longer holds here stops counting toward its cap.
  for (auto& [id, o] : origins_) {
    if (!any && id != sender) continue;
    if (m->target == "*") {
      o.active.clear();
    } else {
      // Matches by exact text: lifting one address leaves the entry of a network that contains it.
      o.active.erase(m->target);
    }
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (m->target == "*" || it->first == m->target) {
      if (any) {
        it->second.clear();
      } else {
        it->second.erase(sender);
      }
    }
    // An address with no reports left is dropped, since max_pending bounds the number of
    // addresses.
    it = it->second.empty() ? pending_.erase(it) : std::next(it);
  }
  return v;
}

verdict receiver::judge_ban(const std::string& sender, const std::string& text, time_t now,
                            bool local) {
  verdict v;
  std::string error;
  std::optional<ban_message> m = decode(text, limits_.min_ipv6_prefix, error);
  if (!m) {
    v.reason = "malformed message from " + sender + ": " + error;
    return v;
  }
  v.message = *m;
  origin_state& o = origins_[sender];
  if (m->origin != sender) {
    v.why = refusal::forged_origin;
    v.reason = "origin " + m->origin + " sent on the subject of " + sender;
  } else if (m->duration > limits_.max_duration) {
    v.why = refusal::too_long;
    v.reason = "ban of " + m->ip + " from " + sender + " for " + std::to_string(m->duration) +
               " s is longer than the cap of " + std::to_string(limits_.max_duration) + " s";
  } else if (m->banned_at > now + limits_.max_clock_skew) {
    v.why = refusal::future;
    v.reason = "ban of " + m->ip + " from " + sender + " is stamped " +
               std::to_string(m->banned_at - now) + " s in the future";
  } else if (m->banned_at + m->duration <= now) {
    v.what = verdict::expired;
  } else if (const std::string why = special(m->ip, v.why); !why.empty()) {
    v.reason = "ban of " + m->ip + " from " + sender + ": " + why;
  } else if (counting_ && over_rate(o, now)) {
    v.why = refusal::over_rate;
    cap_line(v, o, sender, now,
             "is over its cap of " + std::to_string(limits_.max_per_minute) + " bans a minute");
  } else {
    // A clock ahead of ours must not lengthen the ban.
    v.remaining = std::min(m->duration, m->banned_at + m->duration - now);
    const time_t end = now + v.remaining;
    auto held = o.active.find(m->ip);
    // Ended bans are cleared only when a new address meets a full map. held is end() here, and
    // erasing entries leaves that iterator valid for the test below.
    if (held == o.active.end() && o.active.size() >= limits_.max_active) {
      for (auto it = o.active.begin(); it != o.active.end();)
        it = it->second <= now ? o.active.erase(it) : std::next(it);
    }
    if (held != o.active.end()) {
      // A repeat takes no new slot and can only move the end later, so it passes even at the cap.
      held->second = std::max(held->second, end);
    } else if (o.active.size() >= limits_.max_active) {
      v.why = refusal::over_active;
      cap_line(v, o, sender, now,
               "holds its cap of " + std::to_string(limits_.max_active) + " active bans here");
      return v;
    } else {
      // Recorded before agreement is asked, so a pending ban takes a slot too.
      o.active.emplace(m->ip, end);
    }
    v.what = agreed(*m, now, local) ? verdict::apply : verdict::pending;
  }
  return v;
}

// A token bucket per origin, filled by the clock of arrival: max_per_minute
// at once, then one every 60 / max_per_minute seconds.
bool receiver::over_rate(origin_state& o, time_t now) {
  const double cap = limits_.max_per_minute;
  if (o.tokens < 0) {
    o.tokens = cap;
  } else if (now > o.filled_at) {
    // At a cap of 600, three seconds add 3 * 600 / 60 = 30 tokens, never beyond the cap.
    o.tokens = std::min(cap, o.tokens + static_cast<double>(now - o.filled_at) * cap / 60);
  }
  // Never moves back, so a clock that steps back and recovers does not refill the same seconds
  // twice.
  o.filled_at = std::max(o.filled_at, now);
  if (o.tokens >= 1) {
    o.tokens -= 1;
    return false;
  }
  return true;
}

void receiver::cap_line(verdict& v, origin_state& o, const std::string& sender, time_t now,
                        const std::string& what) {
  v.what = verdict::capped;
  ++capped_;
  // Counted even when no line is due, so that the next line can tell how many refusals went
  // unsaid.
  ++o.capped_unsaid;
  if (o.said_at != 0 && now - o.said_at < 60) return;
  v.say_capped = true;
  v.reason = sender + " " + what + "; " + std::to_string(o.capped_unsaid) +
             " of its bans refused since the last such line";
  o.capped_unsaid = 0;
  o.said_at = now;
}

bool receiver::agreed(const ban_message& m, time_t now, bool local) {
  if (limits_.min_origins <= 1) return true;
  auto found = pending_.find(m.ip);
  if (found == pending_.end() && pending_.size() >= max_pending) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      std::map<std::string, time_t>& reports = it->second;
      for (auto r = reports.begin(); r != reports.end();)
        r = r->second <= now ? reports.erase(r) : std::next(r);
      it = reports.empty() ? pending_.erase(it) : std::next(it);
    }
    // Still full: the first address goes, so that memory stays bounded.
    if (pending_.size() >= max_pending) pending_.erase(pending_.begin());
  }
  std::map<std::string, time_t>& reports = pending_[m.ip];
  for (auto r = reports.begin(); r != reports.end();)
    r = r->second <= now ? reports.erase(r) : std::next(r);
  // A first report starts from an end of 0; another from the same origin can only extend that
  // entry, so it does not count twice.
  time_t& end = reports[m.origin];
  end = std::max(end, m.banned_at + m.duration);
  // With min_origins 3, two reports and local evidence make 3 and the ban applies; two reports
  // alone stay pending.
  if (reports.size() + (local ? 1 : 0) < limits_.min_origins) return false;
  pending_.erase(m.ip);
  return true;
}

std::string receiver::special(const std::string& ip, refusal& why) const {
  for (const std::string& a : servers_) {
    // The ban's target is the network side, so a /64 that contains a server is caught as well as
    // the server's exact address.
    if (!covers(ip, a)) continue;
    why = refusal::fleet_server;
    return "an address of a NATS server of the fleet (" + a + ")";
  }
  for (const auto& [id, addresses] : members_) {
    for (const std::string& a : addresses) {
      if (!covers(ip, a)) continue;
      why = refusal::fleet_member;
      return "an address of fleet member " + id + " (" + a + ")";
    }
  }
  return "";
}

}  // namespace velkor::fleet
