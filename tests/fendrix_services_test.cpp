// Services: failures counted per service with each one's limits, into the one
// ban list, each ban naming its service; their records and bans kept across a
// restart beside the files of 0.3.0, which load unchanged.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fendrix.h"
#include "harness.h"
#include "virtual_clock.h"

namespace {

using FendrixServices = harness::fixture;

const std::string address = "198.51.100.4";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Failures of `address` for `service` until one reaches the limit; how many.
unsigned failures_until_limit(velkor::fendrix& m, const std::string& service) {
  // Gives up after ten failures and returns 0, a count no caller expects, so a limit that is not
  // reached fails the test instead of looping on.
  for (unsigned n = 1; n <= 10; ++n) {
    bool at_limit = false;
    EXPECT_TRUE(m.count_failure(address, service, at_limit));
    if (at_limit) return n;
  }
  return 0;
}

// set_service takes the name, the ban's minutes, the window's minutes and the limit. With limits
// of 5, 3 and 2, a count shared between the services would reach one of them early.
TEST_F(FendrixServices, EachServiceCountsWithItsOwnLimits) {
  auto manager = make(1, 30, 5);
  manager->set_service("sshd", 60, 10, 3);
  manager->set_service("web", 120, 10, 2);
  // Interleaved, the services' counts stay apart, and apart from the object's.
  bool at_limit = false;
  ASSERT_TRUE(manager->count_failure(address, "sshd", at_limit));
  EXPECT_FALSE(at_limit);
  ASSERT_TRUE(manager->count_failure(address, "", at_limit));
  EXPECT_FALSE(at_limit);
  // Web has no failure yet and takes its full 2; sshd had 1 of 3 and takes 2 more; the object,
  // counted under the empty name, had 1 of 5 and takes 4 more.
  EXPECT_EQ(failures_until_limit(*manager, "web"), 2u);
  EXPECT_EQ(failures_until_limit(*manager, "sshd"), 2u) << "one sshd failure came before";
  EXPECT_EQ(failures_until_limit(*manager, ""), 4u) << "one of the object's came before";
}

TEST_F(FendrixServices, ABanAtAServicesLimitLastsItsLengthAndNamesIt) {
  auto manager = make(1, 30, 5);
  manager->set_service("web", 120, 10, 2);
  std::vector<velkor::ban_event> events;
  manager->on_event([&](const velkor::ban_event& e) { events.push_back(e); });
  // fail answers true for a counted failure even when no ban follows: the first of two runs no
  // firewall command, the second reaches the limit and bans.
  EXPECT_TRUE(manager->fail(address, "web"));
  EXPECT_TRUE(firewall.ufw_calls().empty());
  EXPECT_TRUE(manager->fail(address, "web"));
  ASSERT_EQ(manager->bans().size(), 1u);
  const velkor::_ban ban = manager->bans().front();
  EXPECT_EQ(ban.service, "web");
  EXPECT_EQ(ban.duration, 120 * 60);
  EXPECT_EQ(ban.reason, "failures");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].service, "web");
  // The line holds the address, the start, 120 * 60 = 7200 seconds, the reason, a dash where an
  // origin would stand, and the service as a sixth word.
  EXPECT_EQ(read_file(db + ".meta"),
            address + " " + std::to_string(ban.banned_at) + " 7200 failures - web\n");
  // Lifted when its own length is up, not the object's minute.
  vclock::advance(61 * 60);
  EXPECT_TRUE(manager->is_banned(address));
  vclock::advance(60 * 60);
  EXPECT_FALSE(manager->is_banned(address));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].what, velkor::ban_event::lifted);
  EXPECT_EQ(events[1].service, "web");
}

TEST_F(FendrixServices, EachServiceClosesItsOwnWindows) {
  auto manager = make(1, 30, 5);
  manager->set_service("short", 60, 1, 2);
  manager->set_service("long", 60, 10, 2);
  bool at_limit = false;
  manager->count_failure(address, "short", at_limit);
  manager->count_failure(address, "long", at_limit);
  // After 180 seconds the 1-minute window is over, so the next short failure counts as the first
  // of 2; the 10-minute window still holds its first failure, so the next long one is the second.
  vclock::advance(180);  // past the short window, inside the long one
  manager->count_failure(address, "short", at_limit);
  EXPECT_FALSE(at_limit) << "the short window had closed";
  manager->count_failure(address, "long", at_limit);
  EXPECT_TRUE(at_limit);
}

TEST_F(FendrixServices, NewLimitsOfAServiceKeepItsRecords) {
  auto manager = make(1, 30, 5);
  manager->set_service("web", 60, 10, 5);
  bool at_limit = false;
  manager->count_failure(address, "web", at_limit);
  manager->count_failure(address, "web", at_limit);
  // Registering the name again replaces its limits and leaves the two failures counted, so the
  // next is the third of 3; had they been dropped, it would be the first.
  manager->set_service("web", 60, 10, 3);
  manager->count_failure(address, "web", at_limit);
  EXPECT_TRUE(at_limit);
}

TEST_F(FendrixServices, AServiceNotRegisteredIsRefused) {
  auto manager = make();
  bool at_limit = false;
  EXPECT_THROW(manager->count_failure(address, "web", at_limit), std::invalid_argument);
  EXPECT_THROW(manager->fail(address, std::string("web")), std::invalid_argument);
  // The empty name stands for the object's own count, so it cannot be registered. forgive answers
  // false for an unknown service, where counting and failing throw.
  EXPECT_THROW(manager->set_service("", 1, 1, 1), std::invalid_argument);
  EXPECT_FALSE(manager->forgive(address, "web", 1));
}

TEST_F(FendrixServices, WhiteListedAddressesCountForNoService) {
  auto manager = make();
  manager->set_service("web", 60, 10, 2);
  manager->add_white_list("198.51.100.0/24");
  // The /24 covers the address. Two failures would reach web's limit of 2, yet both are turned
  // away.
  EXPECT_FALSE(manager->fail(address, "web"));
  EXPECT_FALSE(manager->fail(address, "web"));
  EXPECT_TRUE(manager->bans().empty());
}

TEST_F(FendrixServices, RecordsOfServicesOutliveARestartBesideThoseOfTheObject) {
  velkor::options o;
  o.state_file = db + ".state";
  {
    // The block ends this object before the next one opens the same ban list, which one live
    // object at a time may hold.
    auto manager = vclock::make_manager(1, 30, 3, db, o);
    manager->set_service("web", 60, 10, 2);
    bool at_limit = false;
    manager->count_failure(address, "web", at_limit);
    manager->count_failure(address, "", at_limit);
  }
  const std::string state = read_file(o.state_file);
  // A failure without a service is an f line, as in 0.3.0; one of a service is an s line with the
  // service's name before the address.
  EXPECT_NE(state.find("f " + address + " "), std::string::npos) << state;
  EXPECT_NE(state.find("s web " + address + " "), std::string::npos) << state;
  {
    // A run that does not register "web" keeps its records for one that does.
    auto manager = vclock::make_manager(1, 30, 3, db, o);
    bool at_limit = false;
    manager->count_failure("192.0.2.9", "", at_limit);
  }
  auto manager = vclock::make_manager(1, 30, 3, db, o);
  manager->set_service("web", 60, 10, 2);
  bool at_limit = false;
  // The web failure of the first run and this one make 2 of 2; the object's own count stands at 1
  // of 3 and needs 2 more.
  manager->count_failure(address, "web", at_limit);
  EXPECT_TRUE(at_limit) << "the web failure before the restarts still counts";
  EXPECT_EQ(failures_until_limit(*manager, ""), 2u) << "so does the object's own";
}

TEST_F(FendrixServices, TheFilesOfTheLastReleaseLoadUnchanged) {
  const time_t now = vclock::now();
  const std::string at = std::to_string(now - 60);
  // A ban list, meta and state file as 0.3.0 writes them.
  std::ofstream(db) << address << "-" << at << "\n192.0.2.1-" << at << "\n";
  // Each unnamed stream closes at the end of its statement, so the files are complete before the
  // object reads them.
  std::ofstream(db + ".meta") << address << " " << at << " 600 failed-password -\n";
  std::ofstream(db + ".state") << "f 192.0.2.2 " << at << "\nh " << address << " 1 600 "
                               << now + 540 << "\n";
  velkor::options o;
  o.state_file = db + ".state";
  auto manager = vclock::make_manager(1, 30, 2, db, o);
  std::vector<velkor::_ban> bans = manager->bans();
  // The meta line gives the first ban its 600 seconds; the other has none and gets the object's 1
  // minute. That minute is just up, yet the ban is still listed: it stays until a sweep lifts it.
  ASSERT_EQ(bans.size(), 2u);
  for (const velkor::_ban& b : bans) {
    EXPECT_EQ(b.service, "");
    EXPECT_EQ(b.duration, b.ip == address ? 600 : 60);
  }
  bool at_limit = false;
  manager->count_failure("192.0.2.2", at_limit);
  EXPECT_TRUE(at_limit) << "the state file's failure was loaded";
  // A ban without a service writes the meta line of 0.3.0, five words.
  manager->ban(velkor::ban_request{"192.0.2.3", 300, "manual"});
  const std::string meta = read_file(db + ".meta");
  EXPECT_NE(meta.find("192.0.2.3 " + std::to_string(now) + " 300 manual -\n"), std::string::npos)
      << meta;
}

TEST_F(FendrixServices, AServicesBanIsReadBackWithItsService) {
  {
    auto manager = make(1, 30, 5);
    manager->set_service("web", 120, 10, 2);
    manager->fail(address, "web");
    manager->fail(address, "web");
  }
  // web is not registered here, so its name and the 7200 seconds come from the files; the object's
  // own length would be 60.
  auto manager = make(1, 30, 5);
  ASSERT_EQ(manager->bans().size(), 1u);
  EXPECT_EQ(manager->bans().front().service, "web");
  EXPECT_EQ(manager->bans().front().duration, 7200);
}

// A service's ports become one rule each; a second service's ban adds its
// ports to the address's ban, a ban of no service closes every port in
// their place, and each lift takes what the ban holds.
TEST_F(FendrixServices, AServicesPortsAreOneRuleEachAndABanOfTwoServicesHoldsBoth) {
  using strings = std::vector<std::string>;
  auto manager = make(1, 30, 5);
  manager->set_service("sshd", 60, 10, 3, {2222, 22});
  manager->set_service("web", 60, 10, 3, {443});
  manager->set_service("mail", 60, 10, 3);
  EXPECT_THROW(manager->set_service("bad", 60, 10, 3, {25, 0}), std::invalid_argument);
  const std::string rule = "prepend deny from " + address + " to any port ";
  ASSERT_TRUE(manager->ban(velkor::ban_request{address, 0, "failures", "", "sshd"}).ok());
  EXPECT_EQ(firewall.ufw_calls(), (strings{rule + "22 proto tcp comment fendrix",
                                           rule + "2222 proto tcp comment fendrix"}));
  EXPECT_TRUE(manager->is_banned(address, "sshd"));
  EXPECT_FALSE(manager->is_banned(address, "web"));
  // mail names no ports, so it counts as banned when every port is closed, which sshd's two rules
  // do not do.
  EXPECT_FALSE(manager->is_banned(address, "mail")) << "mail's bans close every port";
  EXPECT_TRUE(manager->is_banned(address));

  ASSERT_TRUE(manager->ban(velkor::ban_request{address, 0, "failures", "", "web"}).ok());
  strings calls = firewall.ufw_calls();
  // The first two calls belong to sshd's ban. The second ban prepends the whole union again,
  // sorted by number, 22, 443, 2222, and not as text, which would put 2222 before 443.
  const strings both(calls.begin() + 2, calls.end());
  EXPECT_EQ(both,
            (strings{rule + "22 proto tcp comment fendrix", rule + "443 proto tcp comment fendrix",
                     rule + "2222 proto tcp comment fendrix"}));
  EXPECT_TRUE(manager->is_banned(address, "sshd") && manager->is_banned(address, "web"));
  EXPECT_NE(read_file(db + ".meta").find(" web 22,443,2222\n"), std::string::npos);

  ASSERT_TRUE(manager->ban(velkor::ban_request{address, 0, "failures", "", "mail"}).ok());
  calls = firewall.ufw_calls();
  // 2 + 3 = 5 calls came before. The rule for every port goes in first and the port rules leave
  // after it, so the address is not let in between.
  const strings every(calls.begin() + 5, calls.end());
  const std::string gone = "delete deny from " + address + " to any port ";
  EXPECT_EQ(every,
            (strings{"prepend deny from " + address + " to any comment fendrix",
                     gone + "22 proto tcp comment fendrix", gone + "443 proto tcp comment fendrix",
                     gone + "2222 proto tcp comment fendrix"}));
  EXPECT_TRUE(manager->is_banned(address, "web"));
  EXPECT_TRUE(manager->ban(velkor::ban_request{address, 0, "failures", "", "sshd"}).ok());
  EXPECT_EQ(firewall.ufw_calls().back(), "prepend deny from " + address + " to any comment fendrix")
      << "a ban of every port is never narrowed";

  ASSERT_TRUE(manager->lift(address));
  EXPECT_EQ(firewall.ufw_calls().back(), "delete deny from " + address + " to any comment fendrix");
  // The four bans made 2 + 3 + 4 + 1 calls and the lift 1, so 11: the port rules are gone already
  // and one rule is left to delete.
  EXPECT_EQ(firewall.ufw_calls().size(), 11u);
}

}  // namespace
