// The expiry worker: when bans are lifted, how the worker stops, and the
// object under many threads at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <optional>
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

// Reading a large firewall takes long: meanwhile what needs the manager's
// locks (a lift, the list of bans, a white-listed or a file-bound refusal)
// goes on, and the reconcile fixes only what it read as missing.
TEST_F(FendrixWorker, AReconcileHoldsNoLockOfTheBansWhileItReadsTheFirewall) {
  auto manager = make(60);
  ASSERT_TRUE(manager->ban("10.0.0.1"));
  ASSERT_TRUE(manager->ban("10.0.0.2"));
  const std::string listed = "Added user rules (see 'ufw status' for running firewall):\n";
  firewall.answer("show", listed + "ufw deny from 10.0.0.1 comment 'fendrix'\n");
  firewall.hold("show");
  auto reconcile = std::async(std::launch::async, [&] { return manager->restore(); });
  firewall.wait_for_calls(3);  // two bans, then the listing, held
  auto meanwhile = std::async(std::launch::async, [&] {
    return !manager->lift("10.0.0.9") && manager->bans().size() == 2 &&
           manager->is_banned("10.0.0.2");
  });
  const bool went_on = meanwhile.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  firewall.release("show");
  EXPECT_TRUE(went_on) << "the reconcile held a lock of the bans while it read";
  EXPECT_TRUE(meanwhile.get());
  EXPECT_EQ(reconcile.get(), 1u);
  EXPECT_EQ(firewall.ufw_calls().back(), "prepend deny from 10.0.0.2 to any comment fendrix");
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
  EXPECT_EQ(harness::file_bans(db), "");
}

TEST_F(FendrixWorker, OneSweepLiftsEveryDueBanLoadedFromTheFile) {
  // Due 30 seconds after the first sweep.
  const time_t later = vclock::now() + 30;
  harness::write_file(db, "10.0.0.1-100\n2001:db8::1-100\n10.0.0.3-100\n10.0.0.4-" +
                              std::to_string(later) + "\nhost.example-100\n10.0.0.6-100\n");
  auto manager = make(1);
  vclock::advance(60);
  strings calls = firewall.ufw_calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls,
            (strings{"delete deny from 10.0.0.1 to any comment fendrix", "delete deny from 10.0.0.3 to any comment fendrix",
                     "delete deny from 10.0.0.6 to any comment fendrix", "delete deny from 2001:db8::1 to any comment fendrix"}));
  EXPECT_EQ(harness::file_bans(db), "10.0.0.4-" + std::to_string(later) + "\n");
}

TEST_F(FendrixWorker, ZeroMinuteBansGoAtTheNextSweepAndFailedDeletesStay) {
  auto manager = make(0);
  ASSERT_TRUE(manager->ban("10.0.0.1"));
  ASSERT_TRUE(manager->ban("10.0.0.2"));
  firewall.answer("delete", "10.0.0.1", "ERROR: problem running iptables\n");
  vclock::advance(60);
  EXPECT_EQ(deletes(firewall), 2u);
  EXPECT_EQ(harness::file_bans(db), "10.0.0.1-" + std::to_string(vclock::now() - 60) + "\n")
      << "a failed delete keeps its entry, in memory and in the file";
  EXPECT_EQ(harness::as_file(manager->bans()), harness::file_bans(db));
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
  EXPECT_EQ(harness::file_bans(db), "");
}

TEST_F(FendrixWorker, DestroyingRightAfterConstructionEndsAtOnceOrAfterOneSweep) {
  // Either the worker had not yet looked at its flag and ends without a sweep,
  // or it was in its first pause and sweeps once more.
  harness::write_file(db, "10.0.0.1-100\n");
  harness::manager(new velkor::fendrix(1, 30, 3, db)).reset();
  EXPECT_LE(deletes(firewall), 1u);
  EXPECT_EQ(harness::file_bans(db).empty(), deletes(firewall) == 1);
}

TEST_F(FendrixWorker, DestroyingDuringAPauseEndsItAndSweepsOnceMore) {
  harness::write_file(db, "10.0.0.1-100\n10.0.0.2-" + std::to_string(vclock::now()) + "\n");
  auto manager = make(1);
  vclock::advance(30);
  manager.reset();
  EXPECT_EQ(firewall.ufw_calls(), strings{"delete deny from 10.0.0.1 to any comment fendrix"});
  EXPECT_EQ(harness::file_bans(db), "10.0.0.2-" + std::to_string(vclock::now() - 30) + "\n");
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
  EXPECT_EQ(harness::file_bans(db), "");
  // A restarted ban inserts its rule again (ufw finds it there); a delete
  // only ever meets a rule the library made.
  std::map<std::string, bool> rules;
  for (const std::string& call : firewall.ufw_calls()) {
    const std::string ip =
        call.substr(call.find("from ") + 5, call.find(" to") - call.find("from ") - 5);
    const bool insert = call.rfind("prepend ", 0) == 0;
    if (!insert) {
      EXPECT_TRUE(rules[ip]) << ip;
    }
    rules[ip] = insert;
    EXPECT_NE(ip, "10.1.0.0");
  }
  for (const auto& [ip, held] : rules)
    EXPECT_FALSE(held) << ip;
}

}  // namespace

namespace {

// The wall clock stepped while bans run: each keeps its length in real
// (monotonic) time, its stamp follows the new wall clock, and the step is
// said once.
TEST_F(FendrixWorker, AWallClockStepMovesNoBansDueTime) {
  struct step_case {
    time_t step;
    unsigned ban_minutes;
  };
  for (const step_case c : {step_case{-600, 1}, step_case{-600, 3}, step_case{3600, 5}}) {
    harness::temp_dir work;
    harness::fake_firewall fake;
    const std::string file = work / "fendrix.db";
    auto manager = harness::make_manager(c.ban_minutes, 30, 3, file);
    const time_t made = vclock::now();
    ASSERT_TRUE(manager->ban("10.0.0.1"));
    vclock::step_wall(c.step);
    testing::internal::CaptureStdout();
    vclock::advance(60);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[WARNING] the wall clock moved " +
                                                          std::to_string(c.step) +
                                                          " s; bans keep their length\n");
    const time_t length = c.ban_minutes * 60;
    for (time_t passed = 60; passed < length; passed += 60) {
      EXPECT_TRUE(manager->is_banned("10.0.0.1")) << "step " << c.step << ", " << passed << " s";
      EXPECT_EQ(harness::file_bans(file), "10.0.0.1-" + std::to_string(made + c.step) + "\n")
          << "the file follows the new clock";
      vclock::advance(60);
    }
    EXPECT_FALSE(manager->is_banned("10.0.0.1")) << "step " << c.step << ": due on time";
  }
}

// Failure records keep their age across a step too: failures before a
// forward step still count, and a window closes after its length in real
// time after a backward one.
TEST_F(FendrixWorker, AWallClockStepMovesNoFailureWindow) {
  for (const time_t step : {time_t{-600}, time_t{3600}}) {
    harness::temp_dir work;
    harness::fake_firewall fake;
    auto manager = harness::make_manager(1, 2, 3, work / "fendrix.db");
    manager->fail("198.51.100.4");
    manager->fail("198.51.100.4");
    manager->fail("198.51.100.5");
    vclock::step_wall(step);
    testing::internal::CaptureStdout();
    vclock::advance(60);
    testing::internal::GetCapturedStdout();
    std::optional<bool> banned;
    manager->fail("198.51.100.4", banned);
    EXPECT_EQ(banned, std::optional<bool>(true)) << "step " << step << ": three in a minute";
    vclock::advance(120);
    EXPECT_EQ(manager->stats().failures, 0u) << "step " << step << ": the window closed";
  }
}

// A ban stamped past the next sweep (a clock that ran ahead, a hand edit)
// is taken as made now, and said once.
TEST_F(FendrixWorker, ABanStampedInTheFutureIsTakenAsMadeNow) {
  const time_t now = vclock::now();
  const time_t five_years = 5 * 365 * 24 * 3600;
  harness::write_file(db, "10.0.0.1-" + std::to_string(now + five_years) + "\n10.0.0.2-" +
                              std::to_string(now + 61) + "\n10.0.0.3-" + std::to_string(now + 60) +
                              "\n");
  testing::internal::CaptureStdout();
  auto manager = make(2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[WARNING] ban list " + db + ": 2 bans stamped in the future are taken as made now\n");
  EXPECT_EQ(harness::file_bans(db), "10.0.0.1-" + std::to_string(now) + "\n10.0.0.2-" +
                                        std::to_string(now) + "\n10.0.0.3-" +
                                        std::to_string(now + 60) + "\n");
  vclock::advance(120);
  EXPECT_EQ(manager->bans().size(), 1u);
  vclock::advance(60);
  EXPECT_TRUE(manager->bans().empty());
}

// The worker lifts in the order bans fall due, not in the order they were made.
TEST_F(FendrixWorker, ASweepLiftsInTheOrderOfDueTimes) {
  auto manager = make(1);
  for (const auto& [ip, minutes] : {std::pair{"10.0.0.1", 3}, std::pair{"10.0.0.2", 1},
                                    std::pair{"10.0.0.3", 2}, std::pair{"10.0.0.4", 1}}) {
    velkor::ban_request request = harness::request(ip);
    request.duration = minutes * 60;
    ASSERT_TRUE(manager->ban(request).ok());
  }
  // A restart moves its ban back in the line.
  vclock::advance(30);
  ASSERT_TRUE(manager->ban("10.0.0.4"));
  vclock::advance(150);
  strings deleted;
  for (const std::string& call : firewall.ufw_calls()) {
    if (call.rfind("delete ", 0) == 0) deleted.push_back(call.substr(17, 8));
  }
  EXPECT_EQ(deleted, (strings{"10.0.0.2", "10.0.0.4", "10.0.0.3", "10.0.0.1"}));
}

}  // namespace
