// Failure records: the sliding window, its limits, forgiving, new limits and
// the saved form a restart reads back.

#include "failures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velkor::internal::failure_table;
using result = failure_table::result;

constexpr time_t t0 = 1'800'000'000;

// The offset from t0 of the failure that reached the limit; -1 when none did.
time_t first_at_limit(failure_table& table, const std::vector<time_t>& offsets) {
  for (time_t offset : offsets) {
    if (table.add("198.51.100.4", t0 + offset, 0) == result::at_limit) return offset;
  }
  return -1;
}

TEST(Failures, TheLimitthFailureInsideAnySpanOfTheWindowBans) {
  struct window_case {
    std::uint32_t limit;
    std::uint32_t window;
    std::vector<time_t> offsets;
    time_t banned_at;  // -1: never
  };
  const window_case cases[] = {
      // 5 in 10 minutes: seven failures within 8 seconds across the end of
      // the window the first failure opened.
      {5, 600, {0, 596, 597, 598, 601, 602, 603, 604}, 602},
      {5, 600, {0, 100, 200, 300, 400}, 400},
      {5, 600, {0, 100, 200, 300, 601, 701}, -1},
      {5, 600, {0, 100, 200, 300, 601, 701, 800}, 800},
      // A failure exactly a window old still counts.
      {3, 60, {0, 30, 60}, 60},
      {3, 60, {0, 30, 61}, -1},
      {3, 60, {0, 30, 61, 62}, 62},
      // Limits 0 and 1 act as 2: the first failure only opens the record.
      {0, 60, {0, 1}, 1},
      {1, 60, {0, 1}, 1},
      {1, 60, {0, 61, 200}, -1},
      {2, 60, {0, 60}, 60},
      // A window of 0 counts failures at one second only.
      {3, 0, {0, 0, 0}, 0},
      {3, 0, {0, 0, 1, 1, 2}, -1},
  };
  for (const window_case& c : cases) {
    failure_table table(c.limit, c.window, 1000);
    EXPECT_EQ(first_at_limit(table, c.offsets), c.banned_at)
        << "limit " << c.limit << ", window " << c.window << ", "
        << testing::PrintToString(c.offsets);
  }
}

TEST(Failures, ARecordKeepsItsLastLimitMinusOneTimesAndIsForgottenAtTheLimit) {
  failure_table table(4, 600, 1000);
  for (time_t offset : {0, 700, 701}) {
    EXPECT_EQ(table.add("a", t0 + offset, 0), result::counted);
  }
  EXPECT_EQ(table.times("a"), (std::vector<time_t>{t0 + 700, t0 + 701}))
      << "the one outside the window went";
  EXPECT_EQ(table.add("a", t0 + 702, 0), result::counted);
  EXPECT_EQ(table.add("a", t0 + 703, 0), result::at_limit);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(table.times("a").empty());
}

TEST(Failures, ForgiveDropsTheNewestFailures) {
  failure_table table(5, 600, 1000);
  for (time_t offset : {0, 1, 2, 3})
    table.add("a", t0 + offset, 0);
  EXPECT_TRUE(table.forgive("a", 2));
  EXPECT_EQ(table.times("a"), (std::vector<time_t>{t0, t0 + 1}));
  EXPECT_EQ(table.add("a", t0 + 4, 0), result::counted);
  EXPECT_EQ(table.add("a", t0 + 5, 0), result::counted) << "two forgiven: two more to go";
  EXPECT_EQ(table.add("a", t0 + 6, 0), result::at_limit);
  table.add("b", t0, 0);
  EXPECT_TRUE(table.forgive("b", 9)) << "more than it had";
  EXPECT_EQ(table.size(), 0u) << "an empty record goes";
  EXPECT_FALSE(table.forgive("c", 1));
}

TEST(Failures, TheSweepDropsRecordsWhoseNewestFailureIsAWindowOld) {
  failure_table table(5, 60, 1000);
  table.add("old", t0, 0);
  table.add("fresh", t0, 0);
  table.add("fresh", t0 + 30, 0);
  table.expire(t0 + 59);
  EXPECT_EQ(table.size(), 2u);
  table.expire(t0 + 60);
  EXPECT_TRUE(table.times("old").empty());
  EXPECT_EQ(table.times("fresh").size(), 2u);
  failure_table instant(3, 0, 1000);
  instant.add("a", t0, 0);
  instant.expire(t0);
  EXPECT_EQ(instant.size(), 0u) << "a window of 0 closes at the next sweep";
}

TEST(Failures, NewLimitsKeepTheNewestFailures) {
  failure_table table(6, 600, 1000);
  for (time_t offset : {0, 1, 2, 3, 4})
    table.add("a", t0 + offset, 0);
  table.set_limits(3, 600);
  EXPECT_EQ(table.times("a"), (std::vector<time_t>{t0 + 3, t0 + 4}));
  EXPECT_EQ(table.add("a", t0 + 5, 0), result::at_limit);
  table.add("b", t0, 0);
  table.set_limits(3, 10);
  EXPECT_EQ(table.add("b", t0 + 20, 0), result::counted) << "the shorter window holds";
  EXPECT_EQ(table.times("b"), (std::vector<time_t>{t0 + 20}));
}

TEST(Failures, AShiftKeepsEachFailuresAge) {
  failure_table table(3, 60, 1000);
  table.add("a", t0, 0);
  table.shift(-600);
  EXPECT_EQ(table.times("a"), std::vector<time_t>{t0 - 600});
  table.expire(t0 - 541);
  EXPECT_EQ(table.size(), 1u);
  table.expire(t0 - 540);
  EXPECT_EQ(table.size(), 0u);
}

TEST(Failures, SavedRecordsLoadBackWithinTheirWindow) {
  failure_table table(5, 600, 1000);
  table.add("198.51.100.4", t0, 0);
  table.add("198.51.100.4", t0 + 10, 0);
  table.add("2001:db8::/64", t0 + 20, 0);
  table.add("text with blanks", t0, 0);
  const std::string saved = table.save();
  failure_table loaded(5, 600, 1000);
  loaded.load(saved + "garbage\n\n198.51.100.9 x\n198.51.100.8 " + std::to_string(t0 + 999) + "\n",
              t0 + 605);
  EXPECT_EQ(loaded.times("198.51.100.4"), std::vector<time_t>{t0 + 10}) << "t0 is past the window";
  EXPECT_EQ(loaded.times("2001:db8::/64"), std::vector<time_t>{t0 + 20});
  EXPECT_TRUE(loaded.times("text with blanks").empty()) << "no address: not saved";
  EXPECT_TRUE(loaded.times("198.51.100.8").empty()) << "a time after now is no failure";
  EXPECT_EQ(loaded.size(), 2u);
}

TEST(Failures, PastTheCapTheRecordsWithFewestFailuresGoFirst) {
  failure_table table(5, 600, 100);
  table.add("near", t0, 0);
  table.add("near", t0 + 1, 0);
  table.add("near", t0 + 2, 0);
  for (int i = 0; i < 150; ++i)
    table.add("once." + std::to_string(i), t0 + 3, 0);
  EXPECT_LE(table.size(), 100u);
  EXPECT_EQ(table.times("near").size(), 3u);
}

// A limit past the times a record keeps: the older failures still count, as
// a number, while the first of them is inside the window; the record stays
// small whatever the limit.
TEST(Failures, ALimitPastTheKeptTimesCountsTheOlderOnesAndStaysSmall) {
  failure_table table(20, 600, 100);
  for (time_t t = 0; t < 19; ++t) {
    EXPECT_EQ(table.add("a", 1000 + t, 0), failure_table::result::counted) << t;
    EXPECT_LE(table.times("a").size(), 8u);
  }
  EXPECT_EQ(table.add("a", 1019, 0), failure_table::result::at_limit);
  for (time_t t = 0; t < 19; ++t)
    table.add("b", 1000 + t, 0);
  // The first of the older ones has left the window: they no longer count.
  EXPECT_EQ(table.add("b", 1000 + 601, 0), failure_table::result::counted);
}

// The older ones outlive a restart too: 15 failures, saved and loaded, and
// the fifth after them is the twentieth.
TEST(Failures, SavedRecordsKeepTheirOlderFailures) {
  failure_table table(20, 600, 100);
  for (time_t t = 0; t < 15; ++t)
    table.add("a", 1000 + t, 0);
  failure_table loaded(20, 600, 100);
  loaded.load(table.save(), 1015);
  for (time_t t = 15; t < 19; ++t)
    EXPECT_EQ(loaded.add("a", 1000 + t, 0), failure_table::result::counted) << t;
  EXPECT_EQ(loaded.add("a", 1019, 0), failure_table::result::at_limit);
  // Older ones whose first left the window are not loaded.
  failure_table late(20, 600, 100);
  late.load(table.save(), 1000 + 601);
  EXPECT_EQ(late.times("a").size(), 8u);
  for (int i = 0; i < 11; ++i)
    EXPECT_EQ(late.add("a", 1000 + 601, 0), failure_table::result::counted) << i;
}

// A botnet that rotates through many more addresses than the records hold,
// each address coming back only after all the others failed: every address
// is still banned at its limit'th failure at the latest.
TEST(Failures, ARotatingBotnetIsBannedOnASmallBudget) {
  const auto table = failure_table::for_memory(5, 600, 1000 * failure_table::record_bytes);
  constexpr int addresses = 10000;
  std::vector<int> banned_at(addresses, 0);  // the round of the first ban
  for (int round = 1; round <= 5; ++round) {
    for (int n = 0; n < addresses; ++n) {
      const std::string ip = "10." + std::to_string(n / 256) + "." + std::to_string(n % 256) + ".9";
      const time_t now = t0 + (round - 1) * 100 + n / 1000;
      if (table->add(ip, now, 0) == result::at_limit && banned_at[n] == 0) banned_at[n] = round;
    }
  }
  int banned = 0, early = 0;
  for (int round : banned_at) {
    banned += round != 0;
    early += round != 0 && round < 5;
  }
  EXPECT_EQ(banned, addresses) << "no address needs a failure past its limit";
  // Others' failures in its counters: about 1 in 6 here, at 4 a counter.
  EXPECT_LT(early, addresses / 3) << "banned before their fifth failure";
  EXPECT_LE(table->size(), 250u);
  EXPECT_GT(table->counter_memory(), 0u);
}

// In the counters a failure counts for its window at least, across the end
// of a period, and is gone after two windows; so are the counters.
TEST(Failures, TheCountersKeepAWindowAndForgetAfterTwo) {
  struct counter_case {
    std::vector<time_t> offsets;  // of five failures
    bool at_limit;
  };
  const counter_case cases[] = {
      {{0, 1, 2, 3, 4}, true},
      {{596, 597, 598, 599, 600}, true},   // across the end of a period
      {{599, 700, 800, 900, 1199}, true},  // the first is 600 s old at the last
      {{0, 1, 2, 3, 1200}, false},         // two periods later
      {{0, 1, 2, 3, 5000}, false},
  };
  for (const counter_case& c : cases) {
    failure_table table(5, 600, 0, 3000);  // no records: every address in the counters
    bool reached = false;
    for (time_t offset : c.offsets)
      reached = table.add("a", t0 / 600 * 600 + offset, 0) == result::at_limit;
    EXPECT_EQ(reached, c.at_limit) << testing::PrintToString(c.offsets);
  }
  failure_table table(5, 600, 0, 3000);
  table.add("a", t0, 0);
  table.expire(t0 + 600);
  EXPECT_GT(table.counter_memory(), 0u);
  table.expire(t0 + 1800);
  EXPECT_EQ(table.counter_memory(), 0u) << "freed two windows after the last failure";
}

// Release 0.3.0 saved each record as its key and its failure times.
TEST(Failures, TheRecordsOfRelease030Load) {
  failure_table table(3, 600, 1000);
  table.load("198.51.100.4 " + std::to_string(t0) + " " + std::to_string(t0 + 1) +
                 "\n2001:db8::/64 " + std::to_string(t0 + 2) + "\n",
             t0 + 10);
  EXPECT_EQ(table.times("198.51.100.4"), (std::vector<time_t>{t0, t0 + 1}));
  EXPECT_EQ(table.add("198.51.100.4", t0 + 11, 0), result::at_limit);
  EXPECT_EQ(table.times("2001:db8::/64"), std::vector<time_t>{t0 + 2});
}

}  // namespace
