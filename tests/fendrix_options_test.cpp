// The ban manager's options: IPv6 networks, longer bans for returning
// addresses, and the state file that keeps failures and history across a
// restart.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fendrix.h"
#include "harness.h"
#include "virtual_clock.h"

namespace {

using strings = std::vector<std::string>;

class FendrixOptions : public harness::fixture {
 protected:
  harness::manager make_with(const velkor::options& opts, unsigned ban_minutes = 1,
                             unsigned fail_limit = 3) {
    return harness::make_manager(ban_minutes, 30, fail_limit, db, opts);
  }
  static velkor::options prefix(unsigned bits) {
    velkor::options opts;
    opts.ipv6_prefix = bits;
    return opts;
  }
};

TEST_F(FendrixOptions, OutOfRangeOptionsAreRefused) {
  for (unsigned bits : {0u, 129u})
    EXPECT_THROW(make_with(prefix(bits)), std::runtime_error) << bits;
  for (double growth : {0.5, -1.0, std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()}) {
    velkor::options opts;
    opts.ban_growth = growth;
    EXPECT_THROW(make_with(opts), std::runtime_error) << growth;
  }
  EXPECT_FALSE(harness::exists(db));
}

// Six addresses of one /64, failing in turn, are one network's failures.
TEST_F(FendrixOptions, IPv6FailuresCountAndBanPerNetwork) {
  auto manager = make_with(prefix(64));
  std::optional<bool> banned;
  for (const char* ip : {"2001:db8:bad:1::1", "2001:db8:bad:1::2", "2001:db8:bad:1:ffff::3"})
    manager->fail(ip, banned);
  EXPECT_EQ(banned, std::optional<bool>(true));
  EXPECT_EQ(firewall.ufw_calls(),
            strings{"prepend deny from 2001:db8:bad:1::/64 to any comment fendrix"});
  EXPECT_EQ(harness::file_bans(db), "2001:db8:bad:1::/64-" + std::to_string(vclock::now()) + "\n");
  ASSERT_EQ(manager->bans().size(), 1u);
  EXPECT_EQ(manager->bans()[0].ip, "2001:db8:bad:1::/64");
  for (const char* inside : {"2001:db8:bad:1::99", "2001:db8:bad:1::/64", "2001:DB8:BAD:1:0::/64"})
    EXPECT_TRUE(manager->is_banned(inside)) << inside;
  for (const char* outside : {"2001:db8:bad:2::1", "2001:db8:bad:1::/48", "10.0.0.1"})
    EXPECT_FALSE(manager->is_banned(outside)) << outside;
  // IPv4 stays one address.
  for (int i = 0; i < 3; ++i)
    manager->fail("10.0.0." + std::to_string(i));
  EXPECT_EQ(firewall.ufw_calls().size(), 1u);
  EXPECT_TRUE(manager->lift("2001:db8:bad:1::5"));
  EXPECT_EQ(firewall.ufw_calls().back(),
            "delete deny from 2001:db8:bad:1::/64 to any comment fendrix");
  EXPECT_TRUE(manager->bans().empty());
}

// The white list wins over a network that holds, or lies in, any entry.
TEST_F(FendrixOptions, AWhiteListEntryThatOverlapsTheNetworkWins) {
  struct overlap_case {
    std::string entry;
    bool banned;
  };
  const overlap_case cases[] = {
      {"2001:db8:bad:1::7", false},        {"2001:db8:bad:1::42", false},
      {"2001:db8:bad:1:8000::/65", false}, {"2001:db8:bad::/48", false},
      {"2001:db8:bad:1::/64", false},      {"2001:db8:bad:2::1", true},
      {"2001:db8:bad:2::/64", true},       {"10.0.0.1", true},
  };
  for (const overlap_case& c : cases) {
    harness::temp_dir work;
    harness::fake_firewall fake;
    auto manager = harness::make_manager(1, 30, 3, work / "fendrix.db", prefix(64));
    manager->add_white_list(c.entry);
    const velkor::ban_outcome outcome = manager->ban(harness::request("2001:db8:bad:1::7"));
    EXPECT_EQ(outcome.ok(), c.banned) << c.entry;
    EXPECT_EQ(outcome.status == velkor::ban_status::white_listed, !c.banned) << c.entry;
    EXPECT_EQ(outcome.ip, "2001:db8:bad:1::/64");
    EXPECT_EQ(fake.ufw_calls().size(), c.banned ? 1u : 0u) << c.entry;
  }
}

// A returning address (its last ban ended within remember_minutes) is
// banned for ban_growth times its last ban, at most max_ban_minutes.
TEST_F(FendrixOptions, ReturningAddressesAreBannedLongerUpToTheCap) {
  velkor::options opts;
  opts.ban_growth = 4;
  opts.max_ban_minutes = 10;
  opts.remember_minutes = 60;
  auto manager = make_with(opts);
  // Bans again right after each lift; the last one comes after the memory ran out.
  const struct {
    time_t wait;  // seconds after the previous ban's lift
    time_t length;
  } rounds[] = {{0, 60}, {0, 240}, {0, 600}, {0, 600}, {3600 + 60, 60}};
  for (const auto& round : rounds) {
    for (time_t waited = 0; waited < round.wait; waited += 60)
      vclock::advance(60);
    const velkor::ban_outcome outcome = manager->ban(harness::request("203.0.113.7"));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.duration, round.length);
    ASSERT_EQ(manager->bans().size(), 1u);
    EXPECT_EQ(manager->bans()[0].duration, round.length);
    // Stays until its length has passed, then goes at the next sweep.
    for (time_t passed = 60; passed < round.length; passed += 60) {
      vclock::advance(60);
      EXPECT_TRUE(manager->is_banned("203.0.113.7")) << round.length << " s, at " << passed;
    }
    vclock::advance(60);
    ASSERT_FALSE(manager->is_banned("203.0.113.7")) << round.length;
  }
  // An asked-for length is taken as it is.
  velkor::ban_request asked = harness::request("203.0.113.8");
  asked.duration = 7;
  EXPECT_EQ(manager->ban(asked).duration, 7);
}

// A reload's growth and cap hold for the next bans; while the growth is 1
// no history is kept, so the first ban after a change to growth is plain.
TEST_F(FendrixOptions, ANewGrowthHoldsForTheNextBans) {
  auto manager = make();
  const auto ban_and_lift = [&] {
    const time_t length = manager->ban(harness::request("203.0.113.7")).duration;
    for (time_t passed = 0; passed < length; passed += 60)
      vclock::advance(60);
    EXPECT_FALSE(manager->is_banned("203.0.113.7")) << length;
    return length;
  };
  EXPECT_EQ(ban_and_lift(), 60);
  manager->set_ban_growth(4, 3);
  EXPECT_EQ(ban_and_lift(), 60);
  EXPECT_EQ(ban_and_lift(), 180) << "four times, at most three minutes";
  manager->set_ban_growth(1, 3);
  EXPECT_EQ(ban_and_lift(), 60);
  for (const double wrong : {0.5, std::nan("")})
    EXPECT_THROW(manager->set_ban_growth(wrong, 3), std::runtime_error) << wrong;
}

TEST_F(FendrixOptions, WithTheDefaultGrowthEveryBanHasTheSameLength) {
  auto manager = make();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(manager->ban(harness::request("203.0.113.7")).duration, 60);
    vclock::advance(60);
    EXPECT_FALSE(manager->is_banned("203.0.113.7"));
  }
  EXPECT_FALSE(harness::exists(db + ".meta")) << "no ban differs from the default";
}

// A ban's own length, reason and origin outlive a restart.
TEST_F(FendrixOptions, ABansLengthReasonAndOriginSurviveARestart) {
  velkor::ban_request request = harness::request("203.0.113.7");
  request.duration = 3600;
  request.reason = "failed-password";
  request.origin = "host-b";
  make()->ban(request);
  const auto bans = make()->bans();
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].duration, 3600);
  EXPECT_EQ(bans[0].reason, "failed-password");
  EXPECT_EQ(bans[0].origin, "host-b");
}

// Two failures, a restart, one more: with a state file the limit of three
// is reached; without one the restart forgot them.
TEST_F(FendrixOptions, TheStateFileKeepsFailuresAcrossARestart) {
  for (const bool kept : {true, false}) {
    harness::temp_dir work;
    harness::fake_firewall fake;
    velkor::options opts;
    if (kept) opts.state_file = work / "state";
    const std::string file = work / "fendrix.db";
    {
      auto manager = harness::make_manager(1, 30, 3, file, opts);
      manager->fail("198.51.100.4");
      manager->fail("198.51.100.4");
    }
    auto manager = harness::make_manager(1, 30, 3, file, opts);
    std::optional<bool> banned;
    manager->fail("198.51.100.4", banned);
    EXPECT_EQ(banned.has_value(), kept) << (kept ? "with" : "without") << " a state file";
    EXPECT_EQ(fake.ufw_calls().size(), kept ? 1u : 0u);
  }
}

// The history of bans is kept there too: a returning address after a
// restart is still banned longer.
TEST_F(FendrixOptions, TheStateFileKeepsTheHistoryOfBans) {
  velkor::options opts;
  opts.ban_growth = 2;
  opts.state_file = dir / "state";
  {
    auto manager = make_with(opts);
    ASSERT_TRUE(manager->ban("203.0.113.7"));
    vclock::advance(60);
    ASSERT_FALSE(manager->is_banned("203.0.113.7"));
  }
  EXPECT_EQ(make_with(opts)->ban(harness::request("203.0.113.7")).duration, 120);
}

// Saved at each sweep, not only at the end: a crash loses one sweep at most.
TEST_F(FendrixOptions, TheStateFileIsWrittenAtTheSweepAfterAChange) {
  velkor::options opts;
  opts.state_file = dir / "state";
  auto manager = make_with(opts);
  manager->fail("198.51.100.4");
  EXPECT_FALSE(harness::exists(dir / "state"));
  vclock::advance(60);
  EXPECT_NE(harness::read_file(dir / "state").find("198.51.100.4 "), std::string::npos);
}

}  // namespace
