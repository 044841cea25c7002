// What the ban manager tells its listener and its counters, and the members
// that act on every ban at once.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fendrix.h"
#include "harness.h"
#include "virtual_clock.h"

namespace velkor {

// Prints and compares ban_event by all six fields, so that whole vectors of events can be checked
// with one EXPECT_EQ; both functions sit in velkor, where argument-dependent lookup finds them.
// The tests drive a manager with a virtual clock and a firewall whose answers are scripted, then
// look at the recorded events, the counters or the ufw calls. Taking events also empties the
// recorder, so each expectation covers just what happened since the one before.
void PrintTo(const ban_event& e, std::ostream* out) {
  *out << "{" << e.what << " " << e.ip << " " << e.duration << " " << e.due << " '" << e.reason
       << "' '" << e.origin << "'}";
}

bool operator==(const ban_event& a, const ban_event& b) {
  return a.what == b.what && a.ip == b.ip && a.duration == b.duration && a.due == b.due &&
         a.reason == b.reason && a.origin == b.origin;
}

}  // namespace velkor

namespace {

using velkor::ban_event;
using FendrixEvents = harness::fixture;

// Collects the events a manager sends, from any thread.
struct recorder {
  void operator()(const ban_event& event) {
    std::lock_guard<std::mutex> lock(mtx);
    events.push_back(event);
  }
  // Swapping under the lock hands over the events and clears the list in one step, so an event
  // arriving from another thread lands in this batch or the next, never in both.
  std::vector<ban_event> taken() {
    std::lock_guard<std::mutex> lock(mtx);
    std::vector<ban_event> out;
    out.swap(events);
    return out;
  }
  std::mutex mtx;
  std::vector<ban_event> events;
};

TEST_F(FendrixEvents, EveryBanLiftAndRefusalIsToldWithItsDetails) {
  auto manager = make(1, 30, 2);
  recorder heard;
  manager->on_event([&](const ban_event& e) { heard(e); });
  manager->add_white_list("192.0.2.1");
  const time_t now = vclock::now();

  // Written with a leading zero on purpose: the event and the later lift use the shorter form
  // 2001:db8::5.
  velkor::ban_request fleet = harness::request("2001:0db8::5");
  fleet.duration = 300;
  fleet.reason = "fleet";
  fleet.origin = "host-a";
  manager->ban(fleet);
  manager->ban("192.0.2.1");
  manager->ban("no address");
  // The limit is 2, so the first failure sends no event and the second sends a ban of 60 seconds.
  manager->fail("10.0.0.1");
  manager->fail("10.0.0.1");
  EXPECT_EQ(heard.taken(),
            (std::vector<ban_event>{
                {ban_event::banned, "2001:db8::5", 300, now + 300, "fleet", "host-a"},
                {ban_event::refused, "192.0.2.1", 0, 0, "white-listed", ""},
                {ban_event::refused, "no address", 0, 0, "not one IPv4 or IPv6 address", ""},
                {ban_event::banned, "10.0.0.1", 60, now + 60, "failures", ""},
            }));
  // The firewall's answer becomes the reason of the refusal, without its trailing newline.
  firewall.answer("prepend", "ERROR: problem running iptables\n");
  manager->ban("10.0.0.2");
  EXPECT_EQ(heard.taken(), (std::vector<ban_event>{{ban_event::refused, "10.0.0.2", 0, 0,
                                                    "ERROR: problem running iptables", ""}}));
  EXPECT_TRUE(manager->lift("2001:db8::5"));
  // Reaches the due time of 10.0.0.1. The 300 second ban was lifted by hand just before, so it
  // must not be reported again.
  vclock::advance(60);
  EXPECT_EQ(heard.taken(),
            (std::vector<ban_event>{{ban_event::lifted, "2001:db8::5", 0, 0, "manual", ""},
                                    {ban_event::lifted, "10.0.0.1", 0, 0, "due", ""}}));
  // From here the manager no longer calls into heard, which is declared after it and so destroyed
  // first.
  manager->on_event(nullptr);
  manager->ban("10.0.0.3");
  EXPECT_TRUE(heard.taken().empty());
}

TEST_F(FendrixEvents, TheCountersFollowBansLiftsRefusalsAndRecords) {
  auto manager = make(1, 30, 3);
  manager->add_white_list("192.0.2.1");
  manager->ban("10.0.0.1");
  manager->ban("10.0.0.1");  // a restart counts as a ban that holds
  manager->ban("10.0.0.2");
  manager->ban("192.0.2.1");
  manager->ban("no address");
  manager->fail("10.0.0.3");
  manager->fail("10.0.0.4");
  EXPECT_TRUE(manager->lift("10.0.0.2"));
  velkor::statistics s = manager->stats();
  EXPECT_EQ(s.bans, 3u);
  EXPECT_EQ(s.lifts, 1u);
  EXPECT_EQ(s.refused, 2u);
  EXPECT_EQ(s.active, 1u);
  EXPECT_EQ(s.failures, 2u);
  EXPECT_EQ(s.restored, 0u);
  vclock::advance(60);
  s = manager->stats();
  EXPECT_EQ(s.lifts, 2u);
  EXPECT_EQ(s.active, 0u);
}

TEST_F(FendrixEvents, LiftAllLiftsEveryBanAndRestorePutsBackWhatUfwNoLongerLists) {
  auto manager = make(60);
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "2001:db8::1"})
    ASSERT_TRUE(manager->ban(ip));
  // Makes the delete fail for this one address, so two of the three lifts succeed and its ban
  // remains for the restore below.
  firewall.answer("delete", "10.0.0.2", "ERROR: problem running iptables\n");
  EXPECT_EQ(manager->lift_all(), 2u);
  EXPECT_EQ(manager->bans().size(), 1u) << "the refused lift stays";
  EXPECT_EQ(harness::file_bans(db), harness::as_file(manager->bans()));
  const std::string listed = "Added user rules (see 'ufw status' for running firewall):\n";
  firewall.answer("show", listed + "ufw deny from 10.0.0.2 comment 'fendrix'\n");
  EXPECT_EQ(manager->restore(), 0u) << "the rule is listed";
  // The same rule without the fendrix comment does not count as the ban's own, so restore prepends
  // it again.
  firewall.answer("show", listed + "ufw deny from 10.0.0.2\n");
  EXPECT_EQ(manager->restore(), 1u) << "the operator's rule is not the ban's";
  EXPECT_EQ(firewall.ufw_calls().back(), "prepend deny from 10.0.0.2 to any comment fendrix");
  EXPECT_EQ(manager->stats().restored, 1u);
}

}  // namespace
