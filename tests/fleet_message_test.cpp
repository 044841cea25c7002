/*
 * Checks the fleet's message texts, the receiver that judges them and the outbox that queues bans,
 * all in one process and without a server. Texts go through encode and decode, or are written by
 * hand where they have to be wrong. The receiver gets a subject, a text and the time as arguments,
 * so the tests move its clock by passing another number. It remembers earlier calls (rate caps,
 * active bans, announced addresses, pending reports), so within a test the order of calls is part
 * of what is checked.
 */
#include "message.h"

#include <gtest/gtest.h>

#include <vector>

#include "outbox.h"
#include "receiver.h"

namespace velkor::fleet {
namespace {

// A valid line. The table below adds 600 letters to it, which also spoils the reason field, yet
// the error has to be the one about length: size is checked before the fields.
const std::string good =
    "v=1 ip=203.0.113.7 at=1000000 for=3600 origin=web1 reason=failed-password";

// Uses an IPv6 range because its colons and slash have to survive the text form unchanged. With
// the same argument of 64, the table below refuses a /32.
TEST(FleetMessage, RoundTrip) {
  const ban_message m{"2001:db8::/64", 1766584000, 600, "web-1_a", "manual"};
  std::string error;
  const std::optional<ban_message> back = decode(encode(m), 64, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->ip, m.ip);
  EXPECT_EQ(back->banned_at, m.banned_at);
  EXPECT_EQ(back->duration, m.duration);
  EXPECT_EQ(back->origin, m.origin);
  EXPECT_EQ(back->reason, m.reason);
}

// Numbers and prefixes have one spelling: 01, /064 and /+64 are refused although a lenient parser
// would read them. A range with host bits set, such as 2001:db8::1/64, is refused too, and so is
// an IPv4 range. Fields are split by exactly one space, so the doubled space after v=1 reads as a
// missing ip= field.
TEST(FleetMessage, RefusesEveryBadField) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "no v= field"},
      {"v=2 ip=203.0.113.7 at=1 for=1 origin=a reason=b", "version"},
      {"v=1 ip=203.0.113.7 at=1 for=1 origin=a", "no reason= field"},
      {"v=1 ip=203.0.113.7 at=1 for=1 origin=a reason=b extra=1", "text after"},
      {"v=1  ip=203.0.113.7 at=1 for=1 origin=a reason=b", "no ip= field"},
      {"v=1 ip=203.0.113.0/24 at=1 for=1 origin=a reason=b", "ip is not"},
      {"v=1 ip=0.0.0.0/0 at=1 for=1 origin=a reason=b", "ip is not"},
      {"v=1 ip=2001:db8::/32 at=1 for=1 origin=a reason=b", "ip is not"},
      {"v=1 ip=2001:db8::1/64 at=1 for=1 origin=a reason=b", "ip is not"},
      {"v=1 ip=::ffff:1.2.3.4/120 at=1 for=1 origin=a reason=b", "ip is not"},
      {"v=1 ip=2001:db8::/064 at=1 for=1 origin=a reason=b", "ip is not"},
      {"v=1 ip=2001:db8::/+64 at=1 for=1 origin=a reason=b", "ip is not"},
      {"v=1 ip=2001:db8::/ at=1 for=1 origin=a reason=b", "ip is not"},
      {"v=1 ip=2001:db8::/99999999999 at=1 for=1 origin=a reason=b", "ip is not"},
      {"v=1 ip=example.com at=1 for=1 origin=a reason=b", "ip is not"},
      {"v=1 ip=203.0.113.7 at=0 for=1 origin=a reason=b", "at is not"},
      {"v=1 ip=203.0.113.7 at=-5 for=1 origin=a reason=b", "at is not"},
      {"v=1 ip=203.0.113.7 at=1 for=99999999999999 origin=a reason=b", "for is not"},
      {"v=1 ip=203.0.113.7 at=1 for=01 origin=a reason=b", "for is not"},
      {"v=1 ip=203.0.113.7 at=1 for=1 origin=a.b reason=b", "origin is not"},
      {"v=1 ip=203.0.113.7 at=1 for=1 origin=a* reason=b", "origin is not"},
      {"v=1 ip=203.0.113.7 at=1 for=1 origin=a reason=Bad", "reason is not"},
      {"v=1 ip=203.0.113.7 at=1 for=1 origin=a reason=", "reason is not"},
      {good + std::string(600, 'x'), "longer than"},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, so that the text of an earlier refusal cannot satisfy the
    // search below.
    std::string error;
    EXPECT_FALSE(decode(c.text, 64, error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
  }
}

// Spellings of one address have to come out as one text, or a ban and its lift could name the same
// address and not match. An IPv4-mapped address becomes plain IPv4, letters become lower case, and
// a /128 loses its prefix. A refused input shows up as "-" in the comparison.
TEST(FleetMessage, CanonicalTargets) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},     {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:DB8:0::1", "2001:db8::1"},   {"2001:db8::/64", "2001:db8::/64"},
      {"2001:db8::1/128", "2001:db8::1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(canonical_target(c.in, 64).value_or("-"), c.out) << c.in;
}

// A host id is one token of a NATS subject, as in fendrix.bans.web1. A dot would split it in two,
// and * and > are wildcards there.
TEST(FleetMessage, HostIds) {
  EXPECT_TRUE(valid_host_id("web-1_A"));
  for (const std::string& bad :
       std::vector<std::string>{"", "a.b", "a b", "a>", "*", std::string(65, 'a')}) {
    EXPECT_FALSE(valid_host_id(bad)) << bad;
  }
}

// gtest builds a new fixture for each test, so each one starts with a receiver that has counted
// nothing.
class FleetReceiver : public ::testing::Test {
 protected:
  receiver_limits limits() {
    receiver_limits l;
    l.own_id = "me";
    l.max_duration = 86400;
    // Small enough that a test reaches the cap with its fourth ban.
    l.max_per_minute = 3;
    return l;
  }
  // The duration runs from `at`, not from the moment of judging. The origin has to equal the last
  // token of the subject the text is judged on, or the verdict is a refusal.
  static std::string ban(const std::string& ip, time_t at, time_t duration,
                         const std::string& origin = "web1") {
    return encode(ban_message{ip, at, duration, origin, "failed-password"});
  }
  // Members are initialised in the order they are declared, so limits() runs before `now` has its
  // value and must not read it.
  receiver r{limits()};
  const time_t now = 1000000;
};

// Banned 100 s ago for 600 s, the ban has 500 s left here.
TEST_F(FleetReceiver, AppliesTheRemainingTimeOfTheOriginsBan) {
  const verdict v = r.judge("fendrix.bans.web1", ban("203.0.113.7", now - 100, 600), now);
  ASSERT_EQ(v.what, verdict::apply) << v.reason;
  EXPECT_EQ(v.message.ip, "203.0.113.7");
  EXPECT_EQ(v.remaining, 500);
}

// Plain arithmetic would give 700 s: it ends at now + 700. The remaining time is held to the ban's
// own 600 s.
TEST_F(FleetReceiver, AClockAheadDoesNotLengthenTheBan) {
  const verdict v = r.judge("fendrix.bans.web1", ban("203.0.113.7", now + 100, 600), now);
  ASSERT_EQ(v.what, verdict::apply) << v.reason;
  EXPECT_EQ(v.remaining, 600);
}

// The values sit just past each limit: 86401 s against a cap of 86400, and a ban that ends exactly
// now and so counts as expired. A start 301 s ahead is refused, while the 100 s of the test above
// passes. The host's own subject is recognised before the text is parsed, which is why "anything
// at all" is not malformed there.
TEST_F(FleetReceiver, Verdicts) {
  const struct {
    std::string subject, text;
    verdict::kind what;
    std::string reason;
  } cases[] = {
      {"fendrix.bans.me", "anything at all", verdict::own, ""},
      {"fendrix.bans.web1", ban("203.0.113.7", now - 600, 600), verdict::expired, ""},
      {"fendrix.bans.web1", ban("203.0.113.7", now, 86401), verdict::refused,
       "longer than the cap"},
      {"fendrix.bans.web1", ban("203.0.113.7", now + 301, 60), verdict::refused, "in the future"},
      {"fendrix.bans.web1", ban("203.0.113.7", now, 60, "web2"), verdict::refused,
       "origin web2 sent on the subject of web1"},
      {"fendrix.bans.web1", "v=1 ip=300.1.1.1", verdict::refused, "malformed message from web1"},
      {"fendrix.other.web1", ban("203.0.113.7", now, 60), verdict::refused, "not fendrix.bans"},
      {"fendrix.bans.a.b", ban("203.0.113.7", now, 60), verdict::refused, "not fendrix.bans"},
  };
  for (const auto& c : cases) {
    const verdict v = r.judge(c.subject, c.text, now);
    EXPECT_EQ(v.what, c.what) << c.text << ": " << v.reason;
    // Where the table gives no reason this holds for whatever text came back, since searching for
    // an empty string finds it at position 0.
    EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
  }
}

// Five bans at one instant against a cap of 3: three apply and two are capped. Only the first
// capped one carries say_capped, so a flood does not ask for a line per ban.
TEST_F(FleetReceiver, CapsEachOriginPerMinuteOfItsBans) {
  std::vector<verdict::kind> got;
  std::vector<bool> first;
  for (int i = 0; i < 5; ++i) {
    const verdict v =
        r.judge("fendrix.bans.web1", ban("203.0.113." + std::to_string(i), now, 600), now);
    got.push_back(v.what);
    first.push_back(v.say_capped);
  }
  EXPECT_EQ(got, (std::vector<verdict::kind>{verdict::apply, verdict::apply, verdict::apply,
                                             verdict::capped, verdict::capped}));
  EXPECT_EQ(first, (std::vector<bool>{false, false, false, true, false}));
  EXPECT_EQ(r.capped_count(), 2u);
  // Another origin has a cap of its own, and the next minute a fresh one.
  EXPECT_EQ(r.judge("fendrix.bans.web2", ban("203.0.113.9", now, 600, "web2"), now).what,
            verdict::apply);
  EXPECT_EQ(r.judge("fendrix.bans.web1", ban("203.0.113.9", now + 60, 600), now + 60).what,
            verdict::apply);
}

// A sender cannot buy a fresh minute by stamping its bans in the past.
TEST_F(FleetReceiver, CapsCountArrivalsWhateverAtSays) {
  std::size_t applied = 0, capped = 0;
  for (int i = 0; i < 20; ++i) {
    const time_t at = now - 60 * i;  // each in a minute of its own
    // The duration grows with the age, so each of these bans ends at now + 600 and none is
    // expired. For i = 19, it began 1140 s ago and lasts 1740 s. What refuses 17 of them is the
    // cap alone.
    const verdict v =
        r.judge("fendrix.bans.web1", ban("198.51.100." + std::to_string(i), at, 600 + 60 * i), now);
    applied += v.what == verdict::apply;
    capped += v.what == verdict::capped;
  }
  EXPECT_EQ(applied, 3u);
  EXPECT_EQ(capped, 17u);
  // One line per minute says how many: 17 refused, one said at once.
  verdict later = r.judge("fendrix.bans.web1", ban("198.51.100.99", now, 600), now + 10);
  EXPECT_EQ(later.what, verdict::capped);
  EXPECT_FALSE(later.say_capped);
  // The time passed in goes back from now + 10 to now + 1. A clock that steps back must not yield
  // a fresh allowance.
  later = r.judge("fendrix.bans.web1", ban("198.51.100.98", now, 600), now + 1);
  EXPECT_EQ(later.what, verdict::capped);
  // The bucket fills again at the cap's pace: one ban every 20 s here.
  EXPECT_EQ(r.judge("fendrix.bans.web1", ban("198.51.100.97", now, 600), now + 31).what,
            verdict::apply);
  // In 61 s at one ban per 20 s, three whole bans come back. One was taken at now + 31, these two
  // take the rest, and the next one finds too little.
  for (const char* ip : {"198.51.100.96", "198.51.100.94"})
    EXPECT_EQ(r.judge("fendrix.bans.web1", ban(ip, now, 600), now + 61).what, verdict::apply);
  const verdict next = r.judge("fendrix.bans.web1", ban("198.51.100.95", now, 600), now + 61);
  ASSERT_EQ(next.what, verdict::capped);
  EXPECT_TRUE(next.say_capped);
  // The 17 of the loop and the two after it make 19 refused before this one. More than a minute
  // has passed since the first was reported, so say_capped is set again.
  EXPECT_NE(next.reason.find("19 of its bans refused"), std::string::npos) << next.reason;
  EXPECT_EQ(next.why, refusal::over_rate);
}

// A message of many bans: each line judged on its own, the cap counting
// bans, and a forged line refusing the whole message.
TEST_F(FleetReceiver, JudgesEachBanOfAMessageOnItsOwn) {
  const std::string subject = "fendrix.bans.web1";
  std::vector<std::string> lines = {
      ban("203.0.113.1", now, 600), "v=1 ip=300.1.1.1",
      ban("203.0.113.2", now, 600), ban("203.0.113.3", now - 900, 600),
      ban("203.0.113.4", now, 600), ban("203.0.113.5", now, 600)};
  // The malformed second line and the fourth, which ended 300 s ago, use up nothing of the cap.
  // Lines one, three and five take its 3 places, and line six is left over.
  std::vector<verdict> got = r.judge_message(subject, join_lines(lines), now);
  std::vector<verdict::kind> kinds;
  for (const verdict& v : got)
    kinds.push_back(v.what);
  // The cap of 3 a minute counts the bans of the message, not the message.
  EXPECT_EQ(kinds, (std::vector<verdict::kind>{verdict::apply, verdict::refused, verdict::apply,
                                               verdict::expired, verdict::apply, verdict::capped}));
  EXPECT_EQ(got[1].why, refusal::malformed);
  EXPECT_EQ(got[4].message.ip, "203.0.113.4");

  // A new receiver, because `r` has by now spent web1's cap and would blur what the forged message
  // does.
  receiver fresh{limits()};
  lines = {ban("203.0.113.1", now, 600), ban("203.0.113.2", now, 600, "web2")};
  got = fresh.judge_message(subject, join_lines(lines), now);
  // Two lines went in and one verdict comes out. A message refused as a whole has no verdict per
  // line, so a caller cannot pair verdicts with lines by index.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].what, verdict::refused);
  EXPECT_EQ(got[0].why, refusal::forged_origin);
  EXPECT_NE(got[0].reason.find("origin web2 sent on the subject of web1"), std::string::npos);
  // Nothing of the refused message counted toward the cap.
  EXPECT_EQ(fresh.judge(subject, ban("203.0.113.9", now, 600), now).what, verdict::apply);

  // One line is the form of 0.3.0; a lift may share a message with bans.
  EXPECT_EQ(fresh.judge_message(subject, ban("203.0.113.8", now, 600), now).at(0).what,
            verdict::apply);
  // The two judgements just above each applied a ban of web1, so this one is the third and still
  // within the cap.
  lines = {ban("203.0.113.7", now, 600), "v=1 lift=203.0.113.7 at=1000000 origin=web1"};
  got = fresh.judge_message(subject, join_lines(lines), now);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].what, verdict::lift);
  // The lines name web1 as origin, yet the verdict is not a forgery: the host's own subject is
  // settled before origins are compared.
  EXPECT_EQ(r.judge_message("fendrix.bans.me", join_lines(lines), now).at(0).what, verdict::own);
}

// Lines are joined by a newline, not ended by one, so a trailing newline counts as an empty last
// line and refuses the message. Only a well-formed bans subject may carry several lines; an
// announcement or a subject with an extra token may not. Each breach gives a single verdict for
// the whole message.
TEST_F(FleetReceiver, RefusesAMessagePastItsBounds) {
  const std::string line = ban("203.0.113.1", now, 600);
  const struct {
    std::string subject, text, reason;
  } cases[] = {
      {"fendrix.bans.web1", join_lines(std::vector<std::string>(max_batch_bans + 1, line)),
       "more than 256 lines"},
      {"fendrix.bans.web1", line + "\n", "an empty line"},
      {"fendrix.bans.web1", line + "\n\n" + line, "an empty line"},
      {"fendrix.bans.web1", std::string(max_batch_size + 1, 'x'), "longer than 65536 bytes"},
      {"fendrix.hosts.web1", "v=1 host=web1 addrs=192.0.2.1\n" + line, "more than one line"},
      {"fendrix.bans.a.b", line + "\n" + line, "more than one line"},
  };
  for (const auto& c : cases) {
    const std::vector<verdict> got = r.judge_message(c.subject, c.text, now);
    ASSERT_EQ(got.size(), 1u) << c.reason;
    EXPECT_EQ(got[0].what, verdict::refused) << c.reason;
    EXPECT_EQ(got[0].why, refusal::malformed) << c.reason;
    EXPECT_NE(got[0].reason.find(c.reason), std::string::npos) << got[0].reason;
  }
  // A full message of the longest lines keeps within the bound.
  const std::string longest =
      encode(ban_message{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:0/112", 999999999999, 999999999999,
                         std::string(64, 'h'), std::string(64, 'r')});
  // Such a line is 224 bytes, so 256 of them with 255 newlines between come to 57599, under the
  // 65536 allowed. Longer fields or a higher line count have to keep this sum within the bound.
  std::string error;
  EXPECT_TRUE(split_lines(join_lines(std::vector<std::string>(max_batch_bans, longest)), error))
      << error;
}

TEST(FleetReceiverActive, AnOriginHoldsAtMostItsCapOfActiveBans) {
  receiver_limits l;
  l.own_id = "me";
  // Set high so that the rate cap stays out of the way and only max_active can refuse.
  l.max_per_minute = 1000;
  l.max_active = 2;
  receiver r(l);
  const time_t now = 1000000;
  // `when` is both the start of the ban and the time of judging, so the ban always has its full
  // duration left.
  const auto send = [&](const std::string& ip, time_t duration, time_t when) {
    return r.judge("fendrix.bans.h5", encode(ban_message{ip, when, duration, "h5", "manual"}),
                   when);
  };
  EXPECT_EQ(send("198.51.100.1", 60, now).what, verdict::apply);
  EXPECT_EQ(send("198.51.100.2", 600, now).what, verdict::apply);
  EXPECT_EQ(send("198.51.100.2", 600, now).what, verdict::apply) << "a renewal is not one more";
  const verdict full = send("198.51.100.3", 600, now);
  EXPECT_EQ(full.what, verdict::capped);
  EXPECT_EQ(full.why, refusal::over_active);
  // The first one ran out: room for one more.
  EXPECT_EQ(send("198.51.100.3", 600, now + 61).what, verdict::apply);
  // A lift of its own frees its room.
  EXPECT_EQ(r.judge("fendrix.bans.h5", "v=1 lift=* at=1000100 origin=h5", now + 62).what,
            verdict::lift);
  EXPECT_EQ(send("198.51.100.4", 600, now + 63).what, verdict::apply);
}

// Covers both sources of protected addresses: the servers handed to set_servers, and the hosts'
// announcements. A range is refused when it contains such an address, as 2001:db8:1::/64 contains
// 2001:db8:1::21.
TEST(FleetReceiverSpecial, NoFleetBanNamesTheFleetsOwnAddresses) {
  receiver_limits l;
  l.own_id = "me";
  receiver r(l);
  const time_t now = 1000000;
  r.set_servers({"192.0.2.21", "2001:db8:1::21"});
  EXPECT_EQ(r.judge("fendrix.hosts.h1", "v=1 host=h1 addrs=192.0.2.11,2001:db8:2::11", now).what,
            verdict::announce);
  EXPECT_EQ(r.judge("fendrix.hosts.me", "v=1 host=me addrs=192.0.2.12", now).what,
            verdict::announce);
  const verdict forged = r.judge("fendrix.hosts.h5", "v=1 host=h1 addrs=192.0.2.99", now);
  EXPECT_EQ(forged.what, verdict::refused);
  EXPECT_EQ(forged.why, refusal::forged_origin);
  const struct {
    std::string ip;
    refusal why;
  } cases[] = {
      {"192.0.2.21", refusal::fleet_server}, {"2001:db8:1::/64", refusal::fleet_server},
      {"192.0.2.11", refusal::fleet_member}, {"2001:db8:2::11", refusal::fleet_member},
      {"192.0.2.12", refusal::fleet_member},
  };
  for (const auto& c : cases) {
    const verdict v =
        r.judge("fendrix.bans.h5", encode(ban_message{c.ip, now, 600, "h5", "manual"}), now);
    EXPECT_EQ(v.what, verdict::refused) << c.ip;
    EXPECT_EQ(v.why, c.why) << c.ip << ": " << v.reason;
  }
  EXPECT_EQ(
      r.judge("fendrix.bans.h5", encode(ban_message{"192.0.2.13", now, 600, "h5", "m"}), now).what,
      verdict::apply);
  // A new announcement replaces the last one.
  r.judge("fendrix.hosts.h1", "v=1 host=h1 addrs=192.0.2.14", now);
  // Starts as a value that neither protected case uses. An empty return means the address is not
  // special.
  refusal why = refusal::malformed;
  EXPECT_EQ(r.special("192.0.2.11", why), "");
  EXPECT_NE(r.special("192.0.2.14", why), "");
}

TEST(FleetReceiverLift, AHostLiftsItsOwnAndAnOperatorAnyones) {
  receiver_limits l;
  l.own_id = "me";
  receiver r(l);
  const struct {
    std::string subject, text;
    verdict::kind what;
    std::string target, origin;
  } cases[] = {
      {"fendrix.bans.h1", "v=1 lift=192.0.2.7 at=5 origin=h1", verdict::lift, "192.0.2.7", "h1"},
      {"fendrix.bans.h1", "v=1 lift=* at=5 origin=h1", verdict::lift, "*", "h1"},
      {"fendrix.bans.h5", "v=1 lift=192.0.2.7 at=5 origin=h1", verdict::refused, "", ""},
      {"fendrix.ops.admin", "v=1 lift=192.0.2.7 at=5 origin=admin", verdict::lift, "192.0.2.7", ""},
      {"fendrix.ops.admin", "v=1 lift=10.0.0.0/8 at=5 origin=admin", verdict::refused, "", ""},
      {"fendrix.bans.me", "v=1 lift=192.0.2.7 at=5 origin=me", verdict::own, "", ""},
  };
  for (const auto& c : cases) {
    // The lifts are stamped 5 and judged at 1000, so their age alone does not refuse them.
    const verdict v = r.judge(c.subject, c.text, 1000);
    EXPECT_EQ(v.what, c.what) << c.text << ": " << v.reason;
    if (v.what != verdict::lift) continue;
    EXPECT_EQ(v.lifted.target, c.target);
    EXPECT_EQ(v.lift_origin, c.origin);
  }
}

TEST(FleetReceiverAgreement, EnforcesOnceEnoughOriginsReport) {
  receiver_limits l;
  l.own_id = "me";
  l.min_origins = 3;
  receiver r(l);
  const time_t now = 1000000;
  const auto report = [&](const std::string& origin, time_t duration, bool local = false) {
    return r
        .judge("fendrix.bans." + origin,
               encode(ban_message{"198.51.100.7", now, duration, origin, "m"}), now + 5, local)
        .what;
  };
  EXPECT_EQ(report("h1", 600), verdict::pending);
  EXPECT_EQ(report("h1", 600), verdict::pending) << "one origin twice is one";
  EXPECT_EQ(report("h2", 600), verdict::pending);
  // Counts addresses that wait, not reports: h1 and h2 both reported the same one.
  EXPECT_EQ(r.pending_count(), 1u);
  // Local evidence counts as the third.
  EXPECT_EQ(report("h3", 600, true), verdict::apply);
  // Applying clears the reports gathered so far, which is why h1 has to start over below.
  EXPECT_EQ(r.pending_count(), 0u);
  // A report that ran out no longer counts.
  EXPECT_EQ(report("h1", 600), verdict::pending);
  // The last report of h1 ended at now + 600. Were it still counted, h3 would be the third origin
  // below and the ban would apply.
  const time_t later = now + 700;
  EXPECT_EQ(
      r.judge("fendrix.bans.h2", encode(ban_message{"198.51.100.7", later, 600, "h2", "m"}), later)
          .what,
      verdict::pending);
  EXPECT_EQ(
      r.judge("fendrix.bans.h3", encode(ban_message{"198.51.100.7", later, 600, "h3", "m"}), later)
          .what,
      verdict::pending);
}

TEST(FleetMessage, LiftsAndAddressesRoundTrip) {
  std::string error;
  const std::optional<lift_message> lift =
      decode_lift(encode(lift_message{"2001:db8::/64", 7, "ops"}), 64, error);
  ASSERT_TRUE(lift) << error;
  EXPECT_EQ(lift->target, "2001:db8::/64");
  const std::optional<host_message> host =
      decode_host(encode(host_message{"h1", {"192.0.2.1", "2001:db8::1"}}), error);
  ASSERT_TRUE(host) << error;
  EXPECT_EQ(host->addresses, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  // One address here and sixteen from the loop make 17, which is more than an announcement may
  // list.
  std::string many = "v=1 host=h1 addrs=192.0.2.1";
  for (int i = 2; i <= 17; ++i)
    many += ",192.0.2." + std::to_string(i);
  EXPECT_FALSE(decode_host(many, error));
  EXPECT_FALSE(decode_host("v=1 host=h1 addrs=2001:db8::/64", error));
  EXPECT_FALSE(decode_lift("v=1 lift=example.com at=1 origin=a", 64, error));
}

TEST(FleetMessage, TheHeadOfAListOfLiveBans) {
  std::string error;
  // The largest 64-bit sequence has to survive the trip. One more, in the table below, must be
  // refused and not wrap round to 0.
  const std::optional<snapshot_head> head =
      decode_snapshot_head(encode(snapshot_head{"web1", 18446744073709551615u, 4096}), error);
  ASSERT_TRUE(head) << error;
  EXPECT_EQ(head->seq, 18446744073709551615u);
  EXPECT_EQ(head->parts, 4096u);
  struct refused {
    const char* text;
    const char* error;
  };
  for (const refused& r : {
           refused{"v=1 snapshot=web1 seq=0 parts=4097", "parts is not 0 to 4096"},
           refused{"v=1 snapshot=web1 seq=01 parts=1", "seq is not a sequence"},
           refused{"v=1 snapshot=web1 seq=-1 parts=1", "seq is not a sequence"},
           refused{"v=1 snapshot=web1 seq=18446744073709551616 parts=1", "seq is not a sequence"},
           refused{"v=1 snapshot=web.1 seq=1 parts=1", "snapshot is not a host id"},
           refused{"v=1 snapshot=web1 seq=1 parts=", "parts is not 0 to 4096"},
           refused{"v=1 snapshot=web1 seq=1", "no parts= field"},
           refused{"v=2 snapshot=web1 seq=1 parts=1", "version '2' is not 1"},
       }) {
    error.clear();
    EXPECT_FALSE(decode_snapshot_head(r.text, error)) << r.text;
    // Compared whole, not searched for a part as in the ban table, so a change of wording in these
    // errors fails here.
    EXPECT_EQ(error, r.error) << r.text;
  }
}

TEST(FleetOutbox, DropsTheOldestWhenFull) {
  outbox box(2);
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"})
    box.push(ban_message{ip, 1, 1, "a", "b"});
  EXPECT_EQ(box.dropped(), 1u);
  EXPECT_EQ(box.pop(std::chrono::milliseconds(0))->ip, "192.0.2.2");
  box.push(ban_message{"192.0.2.4", 1, 1, "a", "b"});
  EXPECT_EQ(box.pop(std::chrono::milliseconds(0))->ip, "192.0.2.3");
  EXPECT_EQ(box.pop(std::chrono::milliseconds(0))->ip, "192.0.2.4");
  EXPECT_FALSE(box.pop(std::chrono::milliseconds(1)));
  box.close();
  // On a closed and empty box, pop has to return at once. If it waited out its limit, the test
  // would hang for an hour.
  EXPECT_FALSE(box.pop(std::chrono::hours(1)));
}

}  // namespace
}  // namespace velkor::fleet
