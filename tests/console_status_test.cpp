// What status and explain say, as text and as JSON, and the growth step.

#include "status.h"

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using console::ban_record;

constexpr time_t t0 = 1798761600;  // 2027-01-01T00:00:00Z

// An end of 0 marks a ban that is still active, and such a record names nothing that ended it. The
// length is independent of start and end, so a test that cares about the due time must pass it.
ban_record ban(time_t start, time_t end, time_t length = 600) {
  ban_record r;
  r.address = "192.0.2.1";
  r.start = start;
  r.end = end;
  r.length = length;
  r.service = "sshd";
  r.reason = "failed-password";
  r.ended_by = end == 0 ? "" : "due";
  return r;
}

// The common starting point: a daemon that answers, a firewall that enforces, one readable log and
// one unreadable. Tests copy it and change only what they are about. The fleet is left
// unconfigured, which the text shows by silence and the JSON by null.
console::status_report a_status() {
  console::status_report s;
  s.version = "0.4.0";
  s.from_daemon = true;
  s.now = t0 + 100;
  s.started = t0;
  s.backend = "nftables";
  s.enforcing_known = true;
  s.enforcing = true;
  s.enforcing_detail = "table inet fendrix present";
  s.services = {{"sshd", "journal:ssh.service", true, 120, 9},
                {"nginx-auth", "/var/log/nginx/error.log", false, 0, 0}};
  s.white_list = 3;
  s.bans_enforced = 2;
  s.bans_unenforced = 1;
  s.top = {{"192.0.2.1", "sshd", 5, 2}};
  return s;
}

TEST(ConsoleStatus, TextNamesWhatAnOperatorChecksFirst) {
  const std::string text = console::status_text(a_status());
  for (const char* want :
       {"fendrix 0.4.0\n", "started: 2027-01-01T00:00:00Z\n",
        "firewall: nftables, enforcing (table inet fendrix present)\n",
        "service sshd: journal:ssh.service readable, 120 lines, 9 attempts\n",
        "service nginx-auth: /var/log/nginx/error.log NOT readable", "white list: 3 entries\n",
        "bans: 2 enforced, 1 recorded, not enforced\n",
        "  192.0.2.1 service=sshd attempts=5 bans=2\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  // rfind with position 0 can match only at the very start, so this checks a prefix and not mere
  // presence.
  EXPECT_EQ(text.rfind(console::status_banner(a_status()), 0), 0u);  // the banner leads
  EXPECT_EQ(text.find("fleet"), std::string::npos);                  // not configured
}

TEST(ConsoleStatus, FromTheFilesSaysSo) {
  console::status_report s = a_status();
  s.from_daemon = false;
  s.source_note = "no daemon answers on /var/lib/fendrix/control.sock";
  // The copied report still has enforcing set to true. Once it is not known, that value must be
  // ignored: the text says unknown and the JSON null, never a stale yes.
  s.enforcing_known = false;
  s.fleet.configured = true;
  s.fleet.detail = "not running";
  const std::string text = console::status_text(s);
  EXPECT_NE(text.find("source: the state directory's files (no daemon answers on "
                      "/var/lib/fendrix/control.sock)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("fleet: NOT connected, last message none, 0 refused (not running)"),
            std::string::npos);
  EXPECT_NE(console::status_json(s).find("\"source\":\"files\""), std::string::npos);
  EXPECT_NE(text.find("firewall: nftables, enforcing unknown"), std::string::npos) << text;
  EXPECT_NE(console::status_json(s).find("\"enforcing\":null"), std::string::npos);
}

TEST(ConsoleStatus, JsonNamesEveryPart) {
  const std::string json = console::status_json(a_status());
  for (const char* want :
       {"\"version\":\"0.4.0\"", "\"source\":\"daemon\"", "\"started\":\"2027-01-01T00:00:00Z\"",
        "\"firewall\":{\"backend\":\"nftables\",\"enforcing\":true",
        "{\"name\":\"sshd\",\"log\":\"journal:ssh.service\",\"readable\":true,\"lines\":120,"
        "\"attempts\":9}",
        "\"readable\":false", "\"white_list\":3", "\"bans\":{\"enforced\":2,\"not_enforced\":1}",
        "\"top\":[{\"address\":\"192.0.2.1\",\"service\":\"sshd\",\"attempts\":5,\"bans\":2}]",
        "\"fleet\":null", "\"hooks\":{\"started\":0"})
    EXPECT_NE(json.find(want), std::string::npos) << want << "\nin:\n" << json;
}

// enforcing_known stays true from the copied report, which is what separates a definite NOT
// enforcing from the unknown of the test above.
TEST(ConsoleStatus, NotEnforcingSaysWhy) {
  console::status_report s = a_status();
  s.backend = "ufw";
  s.enforcing = false;
  s.enforcing_detail = "ufw is inactive";
  EXPECT_NE(console::status_text(s).find("firewall: ufw, NOT enforcing (ufw is inactive)\n"),
            std::string::npos)
      << console::status_text(s);
  EXPECT_NE(
      console::status_json(s).find(
          "\"firewall\":{\"backend\":\"ufw\",\"enforcing\":false,\"detail\":\"ufw is inactive\"}"),
      std::string::npos)
      << console::status_json(s);
}

TEST(ConsoleStatus, FleetRefusalsByReason) {
  console::status_report s = a_status();
  s.fleet.configured = true;
  s.fleet.connected = true;
  s.fleet.refused = 3;
  // The text names only reasons that occurred, so malformed is dropped there, while the JSON keeps
  // its 0 and readers find every key given. The two others add up to the 3 refused.
  s.fleet.refused_by = {{"malformed", 0}, {"over-rate", 2}, {"white-listed", 1}};
  const std::string text = console::status_text(s);
  EXPECT_NE(text.find(", 3 refused\nfleet refused: over-rate 2, white-listed 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      console::status_json(s).find(
          "\"refused\":3,\"refused_by\":{\"malformed\":0,\"over-rate\":2,\"white-listed\":1}"),
      std::string::npos)
      << console::status_json(s);
  s.fleet.refused = 0;
  s.fleet.refused_by = {{"malformed", 0}};
  EXPECT_EQ(console::status_text(s).find("fleet refused"), std::string::npos);  // none: no line
}

// The step is the number of earlier bans in the current run, so a first ban is at step 0. In the
// third case the bans end at t0 + 600 and t0 + 2400 and the next ones start 600 seconds later each
// time, well within the 3600 remembered, which gives 2.
TEST(ConsoleStatus, GrowthStepCountsTheBansThatFollowedEachOther) {
  const time_t remember = 3600;
  EXPECT_EQ(console::growth_step({ban(t0, 0)}, remember), 0u);
  EXPECT_EQ(console::growth_step({ban(t0, t0 + 600), ban(t0 + 1200, 0)}, remember), 1u);
  EXPECT_EQ(console::growth_step({ban(t0, t0 + 600), ban(t0 + 1200, t0 + 2400), ban(t0 + 3000, 0)},
                                 remember),
            2u);
  // A gap longer than the memory starts a new run.
  EXPECT_EQ(console::growth_step({ban(t0, t0 + 600), ban(t0 + 600 + 3601, 0)}, remember), 0u);
}

TEST(ConsoleExplain, SaysWhyAndWhatCounted) {
  console::explanation e;
  e.address = "192.0.2.1";
  e.now = t0 + 1300;
  e.banned = true;
  // Due is start plus length: t0 + 1200 + 1200 is 00:40:00. Seen from t0 + 1300 that leaves 1100
  // seconds, the 18m20s expected below.
  e.ban = ban(t0 + 1200, 0, 1200);
  e.growth_step = 1;
  e.lines = {{t0 + 1190, "sshd", "Failed password for root from 192.0.2.1 port 4242 ssh2"}};
  // The current ban is part of the history too, hence the count of 2.
  e.history = {ban(t0, t0 + 600), e.ban};
  const std::string text = console::explain_text(e);
  for (const char* want :
       {"192.0.2.1: banned since 2027-01-01T00:20:00Z, due 2027-01-01T00:40:00Z (in 18m20s)\n",
        "length 20m, growth step 1, service sshd, reason failed-password, origin this host\n",
        "  2027-01-01T00:19:50Z Failed password for root from 192.0.2.1 port 4242 ssh2\n",
        "history (2 bans):\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  const std::string json = console::explain_json(e);
  EXPECT_NE(json.find("\"line\":\"Failed password for root from 192.0.2.1 port 4242 ssh2\""),
            std::string::npos);
  EXPECT_NE(json.find("\"growth_step\":1"), std::string::npos);
  EXPECT_NE(json.find("\"due\":\"2027-01-01T00:40:00Z\""), std::string::npos);
}

TEST(ConsoleExplain, ALineReachesTheTerminalWithoutItsControlCharacters) {
  console::explanation e;
  e.address = "192.0.2.1";
  e.lines = {{t0, "sshd", "Invalid user \x1b]0;owned\x07 from 192.0.2.1"}};
  const std::string text = console::explain_text(e);
  EXPECT_NE(text.find("Invalid user \\x1b]0;owned\\x07 from 192.0.2.1\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(console::explain_json(e).find("\\u001b]0;owned\\u0007"), std::string::npos);
}

TEST(ConsoleExplain, NeverSeenAndWhiteListedSayExactlyThat) {
  console::explanation e;
  e.address = "198.51.100.9";
  EXPECT_EQ(console::explain_text(e), "198.51.100.9: never seen: no ban, no failure, no history\n");
  EXPECT_NE(console::explain_json(e).find("\"seen\":false"), std::string::npos);
  // White-listing wins over never seen: the address still has no ban, failure or history, yet the
  // whole answer changes.
  e.white_listed = true;
  EXPECT_EQ(console::explain_text(e), "198.51.100.9: white-listed: never banned\n");
}

TEST(ConsoleStatus, TopOffendersByBansThenAttempts) {
  harness::temp_dir dir;
  console::evidence_store evidence(dir / "evidence");
  std::vector<ban_record> records;
  for (int i = 0; i < 12; ++i) {
    ban_record r = ban(t0 + i, t0 + i + 1);
    // ban() gives every record the same address, so without this line all twelve would count as
    // one offender.
    r.address = "192.0.2." + std::to_string(i);
    records.push_back(r);
  }
  records.push_back(records[4]);
  for (int i = 0; i < 3; ++i)
    evidence.add("192.0.2.7", "sshd", t0, "x", 5);
  const auto top = console::top_offenders(records, &evidence);
  ASSERT_EQ(top.size(), 10u);
  EXPECT_EQ(top[0].address, "192.0.2.4");
  EXPECT_EQ(top[0].bans, 2u);
  EXPECT_EQ(top[1].address, "192.0.2.7");
  EXPECT_EQ(top[1].attempts, 3u);
}

}  // namespace
