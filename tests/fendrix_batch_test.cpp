// Bans in batches: one file write and one sync for many bans, and callers
// on several threads sharing one (group commit). This binary counts the
// syncs of the ban list by standing in for fdatasync().

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fendrix.h"
#include "harness.h"
#include "virtual_clock.h"

namespace {

std::atomic<int> syncs{0};

}  // namespace

extern "C" int fdatasync(int fd) {
  ++syncs;
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

namespace {

using FendrixBatch = harness::fixture;
using strings = std::vector<std::string>;

TEST_F(FendrixBatch, ABatchCostsOneWriteAndOneSync) {
  auto manager = make();
  manager->add_white_list("192.0.2.1");
  strings asked{"192.0.2.1", "not an address"};
  for (int i = 0; i < 100; ++i)
    asked.push_back("10.5.0." + std::to_string(i));
  firewall.hold("prepend");
  const int before = syncs;
  std::thread banning([&] {
    const std::vector<bool> answers = manager->ban(asked);
    std::vector<bool> expected(asked.size(), true);
    expected[0] = expected[1] = false;
    EXPECT_EQ(answers, expected);
  });
  // Every ban of the batch is in the file before the first command runs.
  firewall.wait_for_calls(1);
  EXPECT_EQ(harness::line_count(db), 100u);
  firewall.release("prepend");
  banning.join();
  EXPECT_EQ(syncs - before, 1);
  EXPECT_EQ(harness::line_count(db), 100u);
  EXPECT_EQ(harness::file_bans(db), harness::as_file(manager->bans()));
  EXPECT_EQ(firewall.ufw_calls().size(), 100u);
}

TEST_F(FendrixBatch, AnAddressTwiceInABatchIsOneBanAndOneCommand) {
  auto manager = make();
  using velkor::ban_request;
  ban_request first = harness::request("2001:db8::1");
  ban_request second = harness::request("2001:0db8::0001");
  second.duration = 120;
  const std::vector<velkor::ban_outcome> outcomes =
      manager->ban(std::vector<ban_request>{first, second});
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].ok());
  EXPECT_TRUE(outcomes[1].ok());
  EXPECT_EQ(firewall.ufw_calls(), strings{"prepend deny from 2001:db8::1 to any comment fendrix"});
  ASSERT_EQ(manager->bans().size(), 1u);
  EXPECT_EQ(manager->bans()[0].duration, 120) << "the later request wins";
  vclock::advance(120);
  EXPECT_EQ(firewall.ufw_calls().size(), 2u) << "and its lift runs once";
}

// While one caller's batch waits for the firewall, the bans of the others
// gather into the next one: one write and one sync for all of them.
TEST_F(FendrixBatch, CallersOnManyThreadsShareOneWrite) {
  auto manager = make();
  firewall.hold("prepend");
  const int before = syncs;
  std::thread leader([&] { EXPECT_TRUE(manager->ban("10.6.0.1")); });
  firewall.wait_for_calls(1);
  std::vector<std::thread> others;
  for (int t = 0; t < 8; ++t)
    others.emplace_back([&, t] { EXPECT_TRUE(manager->ban("10.6.1." + std::to_string(t))); });
  // Long enough for every thread to queue behind the leader.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  firewall.release("prepend");
  leader.join();
  for (std::thread& thread : others)
    thread.join();
  EXPECT_EQ(syncs - before, 2);
  EXPECT_EQ(manager->bans().size(), 9u);
  EXPECT_EQ(harness::line_count(db), 9u);
  EXPECT_EQ(firewall.ufw_calls().size(), 9u);
  EXPECT_EQ(harness::read_file(firewall.bin() + "/overlap.log"), "");
}

}  // namespace
