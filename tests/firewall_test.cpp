// The ban manager against the real sudo and ufw, inside the private firewall
// sandbox (scripts/sandbox); the worker runs on the virtual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exec.h"
#include "fendrix.h"
#include "harness.h"
#include "virtual_clock.h"

namespace {

using strings = std::vector<std::string>;

std::string sh(const std::string& cmd) {
  return velkor::exec(cmd + " 2>&1");
}

// The numbered rules of `ufw status numbered`, blanks folded: "[ 1] Anywhere DENY IN A".
strings rules() {
  strings found;
  std::istringstream in(sh("ufw status numbered"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[", 0) != 0) continue;
    std::istringstream words(line);
    std::string folded;
    for (std::string word; words >> word;)
      folded += (folded.empty() ? "" : " ") + word;
    found.push_back(folded);
  }
  return found;
}

// The rules of ufw's user input chain in iptables-save (or ip6tables-save) order.
strings chain(const std::string& save, const std::string& name) {
  strings found;
  std::istringstream in(sh(save));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-A " + name + " ", 0) == 0) found.push_back(line);
  }
  return found;
}

class Firewall : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("FENDRIX_SANDBOX") == nullptr) GTEST_SKIP() << "runs only in scripts/sandbox";
    sh("ufw --force reset && ufw --force enable");
    ASSERT_TRUE(rules().empty());
  }

  harness::manager make(unsigned ban_minutes = 1) {
    return harness::make_manager(ban_minutes, 30, 3, db);
  }

  harness::temp_dir dir;
  const std::string db = dir / "fendrix.db";
};

TEST_F(Firewall, BansGoFirstInTheirFamilyAndAreLiftedWhenDue) {
  sh("ufw allow 22/tcp");
  auto manager = make();
  ASSERT_TRUE(manager->ban("203.0.113.7"));
  ASSERT_TRUE(manager->ban("2001:db8::7"));
  EXPECT_EQ(rules(), (strings{"[ 1] Anywhere DENY IN 203.0.113.7", "[ 2] 22/tcp ALLOW IN Anywhere",
                              "[ 3] Anywhere (v6) DENY IN 2001:db8::7",
                              "[ 4] 22/tcp (v6) ALLOW IN Anywhere (v6)"}));
  EXPECT_EQ(chain("iptables-save", "ufw-user-input").front(),
            "-A ufw-user-input -s 203.0.113.7/32 -j DROP");
  EXPECT_EQ(chain("ip6tables-save", "ufw6-user-input").front(),
            "-A ufw6-user-input -s 2001:db8::7/128 -j DROP");
  EXPECT_EQ(harness::read_file(db), harness::as_file(manager->bans()));
  EXPECT_EQ(manager->bans().size(), 2u);

  vclock::advance(60);
  EXPECT_TRUE(manager->bans().empty());
  EXPECT_EQ(rules(),
            (strings{"[ 1] 22/tcp ALLOW IN Anywhere", "[ 2] 22/tcp (v6) ALLOW IN Anywhere (v6)"}));
  EXPECT_EQ(chain("iptables-save", "ufw-user-input").size(), 1u);
  // Only successful deletes rewrite the file.
  EXPECT_EQ(harness::read_file(db), "");
}

TEST_F(Firewall, BansIntoAnEmptyRuleSetOfEitherFamily) {
  auto manager = make();
  EXPECT_TRUE(manager->ban("2001:db8::9"));
  EXPECT_TRUE(manager->ban("203.0.113.9"));
  EXPECT_TRUE(manager->ban("2001:db8::10"));
  EXPECT_EQ(rules(),
            (strings{"[ 1] Anywhere DENY IN 203.0.113.9", "[ 2] Anywhere (v6) DENY IN 2001:db8::10",
                     "[ 3] Anywhere (v6) DENY IN 2001:db8::9"}));
}

TEST_F(Firewall, RefusalsOfTheRealToolAreFailures) {
  harness::write_file(db, "198.51.100.1-100\n");  // no such rule in the firewall
  auto manager = make();
  ASSERT_TRUE(manager->ban("203.0.113.7"));
  EXPECT_FALSE(manager->ban("203.0.113.7")) << "a second ban of the same address";
  EXPECT_EQ(rules().size(), 1u);

  const std::string refused_entry = "203.0.113.7-" + std::to_string(vclock::now()) + "\n";

  vclock::advance(60);
  // The delete of the loaded entry without a rule fails and rewrites nothing;
  // the delete of the real rule rewrites the file with the refused second ban
  // still in it; that entry's delete then fails, leaving the line for the
  // next object to drop.
  EXPECT_TRUE(rules().empty());
  EXPECT_TRUE(manager->bans().empty());
  EXPECT_EQ(harness::read_file(db), refused_entry);

  sh("ufw disable");
  EXPECT_FALSE(manager->ban("203.0.113.8")) << "an inactive firewall enforces nothing";
}

TEST_F(Firewall, TheNextObjectLiftsTheBansThatTheLastOneLeft) {
  {
    auto first = make(2);
    ASSERT_TRUE(first->ban("203.0.113.7"));
    ASSERT_TRUE(first->ban("2001:db8::7"));
    vclock::advance(60);
  }
  EXPECT_EQ(rules().size(), 2u) << "bans not yet due outlive their object";
  auto second = make(2);
  EXPECT_EQ(second->bans().size(), 2u);
  vclock::advance(60);
  EXPECT_TRUE(rules().empty());
  EXPECT_EQ(harness::read_file(db), "");
}

#ifdef FENDRIX_SSH_WATCH
TEST_F(Firewall, SshWatchBansTheAddressThatFailedTooOftenButNotTheWhiteListedOne) {
  const std::string output =
      velkor::exec("'" FENDRIX_SSH_WATCH "' --log - --fail-minutes 1000000 --db '" + db +
                   "' 192.0.2.10 < '" FENDRIX_AUTH_LOG "'");
  EXPECT_EQ(output, "banned 203.0.113.5\n");
  EXPECT_EQ(rules(), strings{"[ 1] Anywhere DENY IN 203.0.113.5"});
  EXPECT_EQ(harness::read_file(db).rfind("203.0.113.5-", 0), 0u);
}
#endif

// The driver with the real clock: about 202 seconds.
TEST(FirewallDemo, BansTheSecondAddressAndLiftsItAtTheSecondSweep) {
  if (std::getenv("FENDRIX_SANDBOX") == nullptr) GTEST_SKIP() << "runs only in scripts/sandbox";
  using std::chrono::seconds;
  harness::temp_dir dir;
  auto output = std::async(std::launch::async, [&] {
    return velkor::exec("cd '" + dir.path() + "' && '" FENDRIX_DEMO "'; echo status $?");
  });
  const strings banned{"[ 1] Anywhere DENY IN 192.168.77.2"};
  std::this_thread::sleep_for(seconds(10));
  EXPECT_EQ(rules(), banned) << "after the ban";
  std::this_thread::sleep_for(seconds(80));
  EXPECT_EQ(rules(), banned) << "after the first sweep";
  std::this_thread::sleep_for(seconds(60));
  EXPECT_TRUE(rules().empty()) << "after the second sweep";
  EXPECT_EQ(output.get(), "0\n1\nstatus 0\n");
  EXPECT_EQ(harness::read_file(dir / "fendrix.db"), "");
}

}  // namespace
