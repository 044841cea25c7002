// Failure counting: fail(), unfail() and the failure windows the worker closes.

#include <gtest/gtest.h>

#include <string>

#include "fendrix.h"
#include "harness.h"
#include "virtual_clock.h"

namespace {

using FendrixFail = harness::fixture;

const std::string address = "198.51.100.4";

// Reports failures of `address` until one of them bans it; returns how many it took.
unsigned failures_until_ban(velkor::fendrix& manager, const harness::fake_firewall& firewall) {
  const std::size_t calls = firewall.ufw_calls().size();
  for (unsigned n = 1; n <= 10; ++n) {
    EXPECT_TRUE(manager.fail(address));
    if (firewall.ufw_calls().size() > calls) return n;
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
    EXPECT_EQ(failures_until_ban(*manager, fake), c.failures) << "limit " << c.limit;
    EXPECT_FALSE(manager->unfail(address)) << "the record outlived the ban";
    EXPECT_EQ(failures_until_ban(*manager, fake), c.failures) << "limit " << c.limit;
    EXPECT_EQ(manager->bans().size(), 2u);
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

TEST_F(FendrixFail, UnfailForgetsTheWindow) {
  auto manager = make();
  EXPECT_FALSE(manager->unfail(address));
  manager->fail(address);
  manager->fail(address);
  EXPECT_TRUE(manager->unfail(address));
  EXPECT_FALSE(manager->unfail(address));
  EXPECT_EQ(failures_until_ban(*manager, firewall), 3u);
}

TEST_F(FendrixFail, TheBanningFailureIsTrueWhenTheBanFails) {
  firewall.answer("prepend", "ERROR: problem running ufw-init\n");
  auto manager = make();
  EXPECT_EQ(failures_until_ban(*manager, firewall), 3u);
  EXPECT_FALSE(manager->unfail(address));
  EXPECT_EQ(manager->bans().size(), 1u);
  EXPECT_FALSE(harness::exists(db));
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

TEST_F(FendrixFail, AWindowClosesAtTheFirstSweepAfterItsLength) {
  auto manager = make(1, 2, 3);
  manager->fail(address);
  vclock::advance(60);  // one minute into a two-minute window
  manager->fail(address);
  vclock::advance(60);  // closed, however many failures came after the first
  EXPECT_FALSE(manager->unfail(address));
  EXPECT_EQ(failures_until_ban(*manager, firewall), 3u);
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
