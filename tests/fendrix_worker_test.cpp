// The expiry worker: when bans are lifted, how the worker stops, and the
// object under many threads at once.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fendrix.h"
#include "harness.h"
#include "virtual_clock.h"

namespace {

using FendrixWorker = harness::fixture;
using strings = std::vector<std::string>;

std::size_t deletes(const harness::fake_firewall& firewall) {
  std::size_t n = 0;
  for (const std::string& call : firewall.ufw_calls())
    n += call.rfind("delete ", 0) == 0;
  return n;
}

TEST_F(FendrixWorker, ABanIsLiftedAtTheFirstSweepWhenItIsDue) {
  auto manager = make(1);
  vclock::advance(2);
  ASSERT_TRUE(manager->ban("10.0.0.1"));  // 58 seconds before the first sweep
  vclock::advance(58);
  EXPECT_EQ(deletes(firewall), 0u);
  EXPECT_EQ(manager->bans().size(), 1u);
  vclock::advance(59);
  EXPECT_EQ(deletes(firewall), 0u) << "no sweep between two sweeps";
  vclock::advance(1);
  EXPECT_EQ(firewall.ufw_calls().back(), "delete deny from 10.0.0.1 to any comment fendrix");
  EXPECT_TRUE(manager->bans().empty());
  EXPECT_EQ(harness::read_file(db), "");
}

TEST_F(FendrixWorker, OneSweepLiftsEveryDueBanLoadedFromTheFile) {
  const time_t later = vclock::now() + 3600;
  harness::write_file(db, "10.0.0.1-100\n2001:db8::1-100\n10.0.0.3-100\n10.0.0.4-" +
                              std::to_string(later) + "\nhost.example-100\n10.0.0.6-100\n");
  auto manager = make(1);
  vclock::advance(60);
  EXPECT_EQ(firewall.ufw_calls(), (strings{"delete deny from 10.0.0.1 to any comment fendrix",
                                           "delete deny from 2001:db8::1 to any comment fendrix",
                                           "delete deny from 10.0.0.3 to any comment fendrix",
                                           "delete deny from 10.0.0.6 to any comment fendrix"}));
  EXPECT_EQ(harness::read_file(db), "10.0.0.4-" + std::to_string(later) + "\n");
}

TEST_F(FendrixWorker, ZeroMinuteBansGoAtTheNextSweepAndFailedDeletesStay) {
  auto manager = make(0);
  ASSERT_TRUE(manager->ban("10.0.0.1"));
  ASSERT_TRUE(manager->ban("10.0.0.2"));
  firewall.answer("delete", "10.0.0.1", "ERROR: problem running iptables\n");
  vclock::advance(60);
  EXPECT_EQ(deletes(firewall), 2u);
  EXPECT_EQ(harness::read_file(db), "10.0.0.1-" + std::to_string(vclock::now() - 60) + "\n")
      << "a failed delete keeps its entry, in memory and in the file";
  EXPECT_EQ(harness::as_file(manager->bans()), harness::read_file(db));
}

TEST_F(FendrixWorker, ABanMadeDuringASweepIsLiftedOnlyAfterItsRuleExists) {
  harness::write_file(db, "10.0.0.1-100\n");
  auto manager = make(0);
  firewall.hold("delete");
  std::thread sweep([] { vclock::advance(60); });
  firewall.wait_for_calls(1);  // the sweep is inside its first delete
  auto banned = std::async(std::launch::async, [&] { return manager->ban("10.0.0.2"); });
  firewall.release("delete");
  sweep.join();
  EXPECT_TRUE(banned.get());
  vclock::advance(60);
  // Its insert waits for the delete; the sweep passes over a ban whose insert runs.
  EXPECT_EQ(firewall.ufw_calls(), (strings{"delete deny from 10.0.0.1 to any comment fendrix",
                                           "prepend deny from 10.0.0.2 to any comment fendrix",
                                           "delete deny from 10.0.0.2 to any comment fendrix"}));
  EXPECT_TRUE(manager->bans().empty());
  EXPECT_EQ(harness::read_file(db), "");
}

TEST_F(FendrixWorker, DestroyingRightAfterConstructionEndsAtOnceOrAfterOneSweep) {
  // Either the worker had not yet looked at its flag and ends without a sweep,
  // or it was in its first pause and sweeps once more.
  harness::write_file(db, "10.0.0.1-100\n");
  harness::manager(new velkor::fendrix(1, 30, 3, db)).reset();
  EXPECT_LE(deletes(firewall), 1u);
  EXPECT_EQ(harness::read_file(db).empty(), deletes(firewall) == 1);
}

TEST_F(FendrixWorker, DestroyingDuringAPauseEndsItAndSweepsOnceMore) {
  harness::write_file(db, "10.0.0.1-100\n10.0.0.2-" + std::to_string(vclock::now()) + "\n");
  auto manager = make(1);
  vclock::advance(30);
  manager.reset();
  EXPECT_EQ(firewall.ufw_calls(), strings{"delete deny from 10.0.0.1 to any comment fendrix"});
  EXPECT_EQ(harness::read_file(db), "10.0.0.2-" + std::to_string(vclock::now() - 30) + "\n");
}

TEST_F(FendrixWorker, DestroyingAfterTheWorkerDiedIsSilent) {
  vclock::fail_next_sleep();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    harness::manager manager(new velkor::fendrix(0, 0, 3, db));
    vclock::wait_sleep_failed();
    EXPECT_TRUE(manager->ban("10.0.0.1"));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(deletes(firewall), 0u);
}

// Many threads use one object while its worker sweeps with zero-minute bans.
TEST_F(FendrixWorker, ManyThreadsAndTheWorkerKeepTheBooksBalanced) {
  auto manager = make(0, 1, 3);
  manager->add_white_list("10.1.0.0");
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const std::string ip = "10.1.0." + std::to_string((i * 7 + t) % 16);
        switch ((i + t) % 5) {
          case 0:
            manager->ban(ip);
            break;
          case 1:
            manager->fail(ip);
            break;
          case 2:
            manager->unfail(ip);
            break;
          case 3:
            manager->add_white_list("10.1.0." + std::to_string(100 + t));
            break;
          default:
            manager->is_in_white_list(ip);
            break;
        }
      }
    });
  }
  harness::sweep_until_joined(threads);
  vclock::advance(60);

  EXPECT_TRUE(manager->bans().empty());
  EXPECT_EQ(harness::read_file(db), "");
  std::map<std::string, int> rules;
  for (const std::string& call : firewall.ufw_calls()) {
    const std::string ip =
        call.substr(call.find("from ") + 5, call.find(" to") - call.find("from ") - 5);
    rules[ip] += call.rfind("prepend ", 0) == 0 ? 1 : -1;
    EXPECT_GE(rules[ip], 0) << ip;
    EXPECT_NE(ip, "10.1.0.0");
  }
  for (const auto& [ip, count] : rules)
    EXPECT_EQ(count, 0) << ip;
}

}  // namespace
