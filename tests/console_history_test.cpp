// The ban history: what a restart keeps, how a ban ends, and that it stays
// within its bound of days and bytes without losing a ban inside it.

#include "history.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "harness.h"

namespace {

using console::ban_record;
using console::history_limits;
using console::history_store;

constexpr time_t t0 = 1798761600;  // 2027-01-01T00:00:00Z

ban_record ban(const std::string& address, time_t start, const std::string& service = "sshd",
               time_t length = 600) {
  ban_record r;
  r.address = address;
  r.start = start;
  r.length = length;
  r.service = service;
  r.reason = "failed-password";
  return r;
}

std::uintmax_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

TEST(ConsoleHistory, KeepsLiftedAndActiveBansAcrossARestart) {
  harness::temp_dir dir;
  {
    history_store h(dir / "history", {}, t0);
    ASSERT_TRUE(h.banned(ban("192.0.2.1", t0), t0));
    ban_record odd = ban("2001:db8::1", t0 + 5, "nginx-auth");
    odd.reason = "tab\there\nand a line end %09";
    odd.origin = "host-b";
    ASSERT_TRUE(h.banned(odd, t0 + 5));
    ASSERT_TRUE(h.lifted("192.0.2.1", t0 + 600, "due"));
    EXPECT_FALSE(h.lifted("192.0.2.1", t0 + 700, "manual"));  // no active ban left
  }
  history_store h(dir / "history", {}, t0 + 800);
  const auto all = h.records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].address, "192.0.2.1");
  EXPECT_EQ(all[0].end, t0 + 600);
  EXPECT_EQ(all[0].ended_by, "due");
  EXPECT_TRUE(all[1].active());
  EXPECT_EQ(all[1].reason, "tab\there\nand a line end %09");
  EXPECT_EQ(all[1].origin, "host-b");
  EXPECT_EQ(all[1].service, "nginx-auth");
  EXPECT_EQ(h.records(0, "nginx-auth").size(), 1u);
  EXPECT_EQ(h.records(t0 + 1).size(), 1u);  // the active one
}

TEST(ConsoleHistory, ABanAgainEndsTheActiveOneAsRenewed) {
  harness::temp_dir dir;
  history_store h(dir / "history", {}, t0);
  h.banned(ban("192.0.2.1", t0), t0);
  h.banned(ban("192.0.2.1", t0 + 60, "sshd", 1200), t0 + 60);
  history_store again(dir / "history", {}, t0 + 61);
  const auto of = again.of("192.0.2.1");
  ASSERT_EQ(of.size(), 2u);
  EXPECT_EQ(of[0].ended_by, "renewed");
  EXPECT_EQ(of[0].end, t0 + 60);
  EXPECT_TRUE(of[1].active());
  EXPECT_EQ(of[1].length, 1200);
}

TEST(ConsoleHistory, ReconcileEndsBansLiftedWhileNoDaemonRan) {
  harness::temp_dir dir;
  history_store h(dir / "history", {}, t0);
  h.banned(ban("192.0.2.1", t0), t0);
  h.banned(ban("192.0.2.2", t0), t0);
  EXPECT_EQ(h.reconcile({"192.0.2.2"}, t0 + 3600), 1u);
  const auto first = h.of("192.0.2.1");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].end, t0 + 600);  // its due time, not the restart's
  EXPECT_EQ(first[0].ended_by, "gone");
  EXPECT_TRUE(h.of("192.0.2.2")[0].active());
}

TEST(ConsoleHistory, SkipsALineCutShortByACrash) {
  harness::temp_dir dir;
  {
    history_store h(dir / "history", {}, t0);
    h.banned(ban("192.0.2.1", t0), t0);
  }
  {
    std::ofstream out(dir / "history", std::ios::app);
    out << "ban\t1798761700\t600\t192.0.2.9\tss";  // no line end: cut short
  }
  history_store h(dir / "history", {}, t0 + 1);
  EXPECT_EQ(h.size(), 1u);
  h.banned(ban("192.0.2.3", t0 + 2), t0 + 2);
  history_store again(dir / "history", {}, t0 + 3);
  EXPECT_EQ(again.size(), 2u);
}

TEST(ConsoleHistory, DropsEndedBansOlderThanItsDaysButNoActiveOne) {
  harness::temp_dir dir;
  history_limits limits;
  limits.days = 10;
  {
    history_store h(dir / "history", limits, t0);
    h.banned(ban("192.0.2.1", t0), t0);
    h.lifted("192.0.2.1", t0 + 600, "due");
    h.banned(ban("192.0.2.2", t0, "sshd", 100 * 86400), t0);  // still active on day 11
    h.banned(ban("192.0.2.3", t0 + 5 * 86400), t0 + 5 * 86400);
    h.lifted("192.0.2.3", t0 + 5 * 86400 + 600, "due");
  }
  history_store h(dir / "history", limits, t0 + 11 * 86400);
  const auto all = h.records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].address, "192.0.2.2");
  EXPECT_EQ(all[1].address, "192.0.2.3");
}

// 10^5 bans, each lifted, into a history of 1 MiB: the file never grows past
// its cap, the newest bans are all there and no active ban is dropped.
TEST(ConsoleHistory, StaysWithinItsBoundUnderAHundredThousandBans) {
  harness::temp_dir dir;
  history_limits limits;
  limits.max_bytes = 1u << 20;
  history_store h(dir / "history", limits, t0);
  ban_record keeper = ban("198.51.100.1", t0, "sshd", 365 * 86400);
  ASSERT_TRUE(h.banned(keeper, t0));
  std::uintmax_t largest = 0;
  constexpr int count = 100000;
  for (int i = 0; i < count; ++i) {
    const std::string address = "10." + std::to_string(i >> 16) + "." +
                                std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    const time_t at = t0 + i;
    ASSERT_TRUE(h.banned(ban(address, at), at)) << h.error();
    ASSERT_TRUE(h.lifted(address, at + 1, "due")) << h.error();
    if (i % 997 == 0) largest = std::max(largest, size_of(dir / "history"));
  }
  largest = std::max(largest, size_of(dir / "history"));
  EXPECT_LE(largest, limits.max_bytes);
  EXPECT_EQ(h.file_bytes(), size_of(dir / "history"));
  EXPECT_GT(h.size(), 5000u);  // the cap holds thousands, not a handful
  EXPECT_LT(h.size(), static_cast<std::size_t>(count));

  history_store again(dir / "history", limits, t0 + count + 2);
  EXPECT_EQ(again.size(), h.size());
  EXPECT_TRUE(again.of("198.51.100.1").at(0).active());
  const auto all = again.records();
  EXPECT_EQ(all.back().address, "10.1.134.159");  // the last of the 10^5
  // Nothing between the oldest kept ban and the newest is missing.
  EXPECT_EQ(static_cast<std::size_t>(all.back().start - all[1].start) + 2, all.size());
}

}  // namespace

namespace {

// More active bans than the cap holds: none is dropped, and the file is
// rewritten now and then, not at every ban.
TEST(ConsoleHistory, KeepsEveryActiveBanPastItsCap) {
  harness::temp_dir dir;
  console::history_limits limits;
  limits.max_bytes = 64u << 10;
  console::history_store h(dir / "history", limits, t0);
  for (int i = 0; i < 20000; ++i) {
    console::ban_record r;
    r.address = "10.0." + std::to_string(i >> 8) + "." + std::to_string(i & 255);
    r.start = t0;
    r.length = 600;
    ASSERT_TRUE(h.banned(r, t0)) << h.error();
  }
  EXPECT_EQ(h.size(), 20000u);
  console::history_store again(dir / "history", limits, t0 + 1);
  EXPECT_EQ(again.size(), 20000u);
}

}  // namespace
