#include "message.h"

#include <gtest/gtest.h>

#include <vector>

#include "outbox.h"
#include "receiver.h"

namespace velkor::fleet {
namespace {

const std::string good =
    "v=1 ip=203.0.113.7 at=1000000 for=3600 origin=web1 reason=failed-password";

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
    std::string error;
    EXPECT_FALSE(decode(c.text, 64, error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
  }
}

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

TEST(FleetMessage, HostIds) {
  EXPECT_TRUE(valid_host_id("web-1_A"));
  for (const std::string& bad :
       std::vector<std::string>{"", "a.b", "a b", "a>", "*", std::string(65, 'a')}) {
    EXPECT_FALSE(valid_host_id(bad)) << bad;
  }
}

class FleetReceiver : public ::testing::Test {
 protected:
  receiver_limits limits() {
    receiver_limits l;
    l.own_id = "me";
    l.max_duration = 86400;
    l.max_per_minute = 3;
    return l;
  }
  static std::string ban(const std::string& ip, time_t at, time_t duration,
                         const std::string& origin = "web1") {
    return encode(ban_message{ip, at, duration, origin, "failed-password"});
  }
  receiver r{limits()};
  const time_t now = 1000000;
};

TEST_F(FleetReceiver, AppliesTheRemainingTimeOfTheOriginsBan) {
  const verdict v = r.judge("fendrix.bans.web1", ban("203.0.113.7", now - 100, 600), now);
  ASSERT_EQ(v.what, verdict::apply) << v.reason;
  EXPECT_EQ(v.message.ip, "203.0.113.7");
  EXPECT_EQ(v.remaining, 500);
}

TEST_F(FleetReceiver, AClockAheadDoesNotLengthenTheBan) {
  const verdict v = r.judge("fendrix.bans.web1", ban("203.0.113.7", now + 100, 600), now);
  ASSERT_EQ(v.what, verdict::apply) << v.reason;
  EXPECT_EQ(v.remaining, 600);
}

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
    EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
  }
}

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

TEST(FleetOutbox, DropsTheOldestWhenFull) {
  outbox box(2);
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"})
    box.push(ban_message{ip, 1, 1, "a", "b"});
  EXPECT_EQ(box.dropped(), 1u);
  EXPECT_EQ(box.pop(std::chrono::milliseconds(0))->ip, "192.0.2.2");
  box.push(ban_message{"192.0.2.4", 1, 1, "a", "b"});
  // A failed send put back into a queue that filled meanwhile is dropped.
  box.push_front(ban_message{"192.0.2.2", 1, 1, "a", "b"});
  EXPECT_EQ(box.dropped(), 2u);
  EXPECT_EQ(box.pop(std::chrono::milliseconds(0))->ip, "192.0.2.3");
  EXPECT_EQ(box.pop(std::chrono::milliseconds(0))->ip, "192.0.2.4");
  EXPECT_FALSE(box.pop(std::chrono::milliseconds(1)));
  box.close();
  EXPECT_FALSE(box.pop(std::chrono::hours(1)));
}

}  // namespace
}  // namespace velkor::fleet
