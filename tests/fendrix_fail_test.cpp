// Failure counting: fail(), unfail() and the failure windows the worker closes.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fendrix.h"
#include "harness.h"
#include "virtual_clock.h"

namespace {

using FendrixFail = harness::fixture;

const std::string address = "198.51.100.4";

// Reports failures of `address` until one of them bans it; returns how many it took.
unsigned failures_until_ban(velkor::fendrix& manager) {
  for (unsigned n = 1; n <= 10; ++n) {
    std::optional<bool> banned;
    EXPECT_TRUE(manager.fail(address, banned));
    if (banned.has_value()) return n;
  }
  return 0;
}

TEST_F(FendrixFail, TheLimitthFailureBansAndStartsAfresh) {
  struct limit_case {
    unsigned limit;
    unsigned failures;
  };
  // The first failure only opens the window, so limits below 2 ban at the second.
  const limit_case cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {5, 5}};
  for (const limit_case& c : cases) {
    harness::temp_dir work;
    harness::fake_firewall fake;
    auto manager = harness::make_manager(1, 30, c.limit, work / "fendrix.db");
    EXPECT_EQ(failures_until_ban(*manager), c.failures) << "limit " << c.limit;
    EXPECT_FALSE(manager->unfail(address)) << "the record outlived the ban";
    EXPECT_EQ(failures_until_ban(*manager), c.failures) << "limit " << c.limit;
    // The second ban restarts the first: one entry, its rule made sure of again.
    EXPECT_EQ(manager->bans().size(), 1u);
    EXPECT_EQ(fake.ufw_calls(),
              std::vector<std::string>(2, "prepend deny from " + address + " to any comment fendrix"));
  }
}

TEST_F(FendrixFail, WhiteListedAddressesAreNotCounted) {
  auto manager = make();
  manager->add_white_list(address);
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(manager->fail(address));
  EXPECT_FALSE(manager->unfail(address));
  EXPECT_TRUE(firewall.ufw_calls().empty());
}

// fail() remembers that a counted address was not on the white list; the
// list growing, by the address or a network holding it, must still count.
TEST_F(FendrixFail, AnAddressWhiteListedAfterItsFailuresBeganIsNoLongerCounted) {
  for (const std::string& entry : {address, std::string("0.0.0.0/0")}) {
    auto manager = make();
    manager->add_white_list("198.51.100.1");
    EXPECT_TRUE(manager->fail(address));
    EXPECT_TRUE(manager->fail(address));
    manager->add_white_list(entry);
    for (int i = 0; i < 5; ++i)
      EXPECT_FALSE(manager->fail(address)) << entry;
    EXPECT_TRUE(manager->bans().empty()) << entry;
  }
  EXPECT_TRUE(firewall.ufw_calls().empty());
}

TEST_F(FendrixFail, UnfailForgetsTheWindow) {
  auto manager = make();
  EXPECT_FALSE(manager->unfail(address));
  manager->fail(address);
  manager->fail(address);
  EXPECT_TRUE(manager->unfail(address));
  EXPECT_FALSE(manager->unfail(address));
  EXPECT_EQ(failures_until_ban(*manager), 3u);
}

TEST_F(FendrixFail, TheBanningFailureIsTrueWhenTheBanFails) {
  firewall.answer("prepend", "ERROR: problem running ufw-init\n");
  auto manager = make();
  std::optional<bool> banned;
  EXPECT_TRUE(manager->fail(address, banned));
  EXPECT_TRUE(manager->fail(address, banned));
  EXPECT_FALSE(banned.has_value());
  EXPECT_TRUE(manager->fail(address, banned));
  EXPECT_EQ(banned, std::optional<bool>(false));
  EXPECT_FALSE(manager->unfail(address));
  EXPECT_TRUE(manager->bans().empty());
  EXPECT_EQ(harness::file_bans(db), "");
}

// Past the records its memory holds, an address near its limit keeps its
// record, and every new address is still counted to its limit.
TEST_F(FendrixFail, PastTheRecordsTheMemoryHoldsEveryAddressIsStillCountedToItsLimit) {
  velkor::options small;
  small.fail_memory = 64 << 10;  // the least: about 85 records
  auto manager = harness::make_manager(1, 30, 3, db, small);
  bool at_limit = false;
  manager->count_failure(address, at_limit);
  manager->count_failure(address, at_limit);
  std::vector<std::string> others;
  for (int n = 1; n <= 400; ++n)
    others.push_back("2001:db8::" + std::to_string(n));
  for (int round = 1; round <= 3; ++round) {
    for (const std::string& ip : others) {
      ASSERT_TRUE(manager->count_failure(ip, at_limit));
      EXPECT_TRUE(!at_limit || round > 1) << ip << " banned at its first failure";
      if (round == 3) {
        EXPECT_TRUE(at_limit) << ip << " not banned at its third failure";
      }
    }
  }
  EXPECT_LT(manager->stats().failures, 100u) << "records past the memory";
  EXPECT_TRUE(manager->unfail(address)) << "the record near its limit was kept";
  EXPECT_TRUE(firewall.ufw_calls().empty());
}

TEST_F(FendrixFail, TextThatIsNoAddressIsCountedButNeverBanned) {
  auto manager = make();
  const std::string text = "10.0.0.1; reboot";
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(manager->fail(text));
  EXPECT_FALSE(manager->unfail(text));
  EXPECT_TRUE(firewall.sudo_calls().empty());
  EXPECT_TRUE(manager->bans().empty());
}

// The window slides: a record ends when its newest failure is a window old,
// and failures older than a window no longer count towards the limit.
TEST_F(FendrixFail, AWindowClosesAtTheFirstSweepAfterItsNewestFailureIsAWindowOld) {
  auto manager = make(1, 2, 3);
  manager->fail(address);
  vclock::advance(60);  // one minute into a two-minute window
  manager->fail(address);
  vclock::advance(61);  // past two minutes since the first failure, one since the second
  EXPECT_EQ(failures_until_ban(*manager), 2u) << "the second failure still counts";
  manager->fail(address);
  vclock::advance(180);
  EXPECT_FALSE(manager->unfail(address)) << "closed when its newest failure is a window old";
  EXPECT_EQ(failures_until_ban(*manager), 3u);
}

TEST_F(FendrixFail, WindowsOfZeroMinutesCloseAtTheNextSweep) {
  auto manager = make(1, 0, 3);
  manager->fail(address);
  manager->fail(address);
  vclock::advance(60);
  EXPECT_FALSE(manager->unfail(address));
  manager->fail(address);
  manager->fail(address);
  EXPECT_TRUE(firewall.ufw_calls().empty());
  manager->fail(address);
  EXPECT_EQ(firewall.ufw_calls().size(), 1u);
}

}  // namespace

namespace {

// "5 in 10 minutes" means any 10 minutes: seven failures within 8 seconds
// across the end of the window that the first failure opened ban.
TEST_F(FendrixFail, TheLimitthFailureInsideAnySpanOfTheWindowBans) {
  auto manager = make(1, 10, 5);
  time_t at = 0;
  std::optional<bool> banned;
  for (const time_t offset : {0, 596, 597, 598, 601, 602}) {
    vclock::advance(offset - at);
    at = offset;
    EXPECT_FALSE(banned.has_value()) << "before " << offset;
    manager->fail(address, banned);
  }
  EXPECT_EQ(banned, std::optional<bool>(true)) << "the fifth failure since 596";
  EXPECT_EQ(firewall.ufw_calls(),
            std::vector<std::string>{"prepend deny from " + address + " to any comment fendrix"});
}

TEST_F(FendrixFail, CountFailureReportsTheLimitAndLeavesTheBanToTheCaller) {
  auto manager = make();
  bool at_limit = true;
  EXPECT_TRUE(manager->count_failure(address, at_limit));
  EXPECT_FALSE(at_limit);
  EXPECT_TRUE(manager->count_failure(address, at_limit));
  EXPECT_TRUE(manager->count_failure(address, at_limit));
  EXPECT_TRUE(at_limit);
  EXPECT_FALSE(manager->unfail(address)) << "the record is forgotten at the limit";
  EXPECT_TRUE(firewall.ufw_calls().empty());
  manager->add_white_list(address);
  EXPECT_FALSE(manager->count_failure(address, at_limit));
  EXPECT_FALSE(at_limit);
}

// A login that succeeds after mistakes forgives them.
TEST_F(FendrixFail, ForgiveTakesBackTheNewestFailures) {
  auto manager = make(1, 30, 3);
  EXPECT_FALSE(manager->forgive(address, 2));
  manager->fail(address);
  manager->fail(address);
  EXPECT_TRUE(manager->forgive(address, 1));
  EXPECT_EQ(failures_until_ban(*manager), 2u);
  manager->fail("2001:db8::1");
  EXPECT_TRUE(manager->forgive("2001:0db8::1", 5)) << "any spelling";
  EXPECT_FALSE(manager->unfail("2001:db8::1"));
}

TEST_F(FendrixFail, NewLimitsHoldForBansAndFailuresFromNowOn) {
  auto manager = make(1, 30, 5);
  ASSERT_TRUE(manager->ban("10.0.0.1"));
  manager->set_limits(10, 30, 2);
  EXPECT_EQ(failures_until_ban(*manager), 2u);
  const std::vector<velkor::_ban> bans = manager->bans();
  ASSERT_EQ(bans.size(), 2u);
  EXPECT_EQ(bans[0].duration, 60) << "a ban made before keeps its length";
  EXPECT_EQ(bans[1].duration, 600);
}

TEST_F(FendrixFail, SetWhiteListReplacesTheWholeList) {
  auto manager = make();
  manager->add_white_list({"10.0.0.1", "10.0.0.2"});
  manager->set_white_list({"10.0.0.3", "192.0.2.0/24"});
  EXPECT_FALSE(manager->is_in_white_list("10.0.0.1"));
  EXPECT_TRUE(manager->is_in_white_list("10.0.0.3"));
  EXPECT_TRUE(manager->is_in_white_list("192.0.2.9"));
  EXPECT_TRUE(manager->fail("10.0.0.1"));
  EXPECT_FALSE(manager->fail("192.0.2.9"));
  EXPECT_FALSE(manager->ban("10.0.0.3"));
  EXPECT_TRUE(manager->ban("10.0.0.1"));
}

}  // namespace
