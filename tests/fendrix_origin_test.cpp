// Bans that come with an origin (another host of a fleet): they only ever
// lengthen the ban held here, and never take over its reason or origin.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fendrix.h"
#include "harness.h"
#include "virtual_clock.h"

namespace {

using FendrixOrigin = harness::fixture;

velkor::ban_request from(const std::string& ip, time_t seconds, const std::string& origin) {
  return velkor::ban_request{ip, seconds, "failed-password", origin};
}

const velkor::_ban& only(const std::vector<velkor::_ban>& bans) {
  EXPECT_EQ(bans.size(), 1u);
  return bans.front();
}

TEST_F(FendrixOrigin, AnotherHostsBanNeverShortensOrTakesOverOne) {
  auto manager = make();
  const time_t start = vclock::now();
  ASSERT_TRUE(manager->ban(velkor::ban_request{"192.0.2.10", 36000, "manual", ""}).ok());
  struct {
    time_t seconds;
    std::string origin;
  } const shorter[] = {{3, "evil"}, {600, "h2"}, {35990, "h2"}};
  for (const auto& c : shorter) {
    vclock::advance(1);
    const velkor::ban_outcome o = manager->ban(from("192.0.2.10", c.seconds, c.origin));
    EXPECT_TRUE(o.ok()) << c.origin;
    const velkor::_ban b = only(manager->bans());
    EXPECT_EQ(b.banned_at + b.duration, start + 36000) << "shortened by " << c.origin;
    EXPECT_EQ(b.origin, "") << "taken over by " << c.origin;
    EXPECT_EQ(b.reason, "manual");
    EXPECT_EQ(o.duration, start + 36000 - vclock::now()) << "what is left of it";
  }
  // A later end lengthens it, and it stays this host's own.
  const velkor::ban_outcome longer = manager->ban(from("192.0.2.10", 72000, "h2"));
  ASSERT_TRUE(longer.ok());
  const velkor::_ban b = only(manager->bans());
  EXPECT_EQ(b.banned_at, start);
  EXPECT_EQ(b.banned_at + b.duration, vclock::now() + 72000);
  EXPECT_EQ(b.origin, "");
  EXPECT_EQ(b.reason, "manual");
}

TEST_F(FendrixOrigin, AFleetBanKeepsItsFirstOrigin) {
  auto manager = make();
  ASSERT_TRUE(manager->ban(from("192.0.2.11", 600, "h1")).ok());
  ASSERT_TRUE(manager->ban(from("192.0.2.11", 60, "h5")).ok());
  EXPECT_EQ(only(manager->bans()).origin, "h1");
  EXPECT_EQ(only(manager->bans()).duration, 600);
  ASSERT_TRUE(manager->ban(from("192.0.2.11", 1200, "h5")).ok());
  EXPECT_EQ(only(manager->bans()).origin, "h1");
  EXPECT_EQ(only(manager->bans()).duration, 1200);
  // This host's own evidence is its own: a local ban takes it over.
  ASSERT_TRUE(manager->ban(velkor::ban_request{"192.0.2.11", 60, "failed-password", ""}).ok());
  EXPECT_EQ(only(manager->bans()).origin, "");
}

}  // namespace
