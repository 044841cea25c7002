// The matcher of the services' patterns: what each message counts, for which
// service and address, and the log message a line's syslog header hides.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "matcher.h"

namespace {

using fendrix_tool::matcher;
using fendrix_tool::problem;
using fendrix_tool::service_definition;

service_definition service(const std::string& name, std::vector<std::string> failures,
                           std::vector<std::string> ignores = {}) {
  service_definition d;
  d.name = name;
  d.file = name + ".toml";
  std::size_t line = 1;
  for (const std::string& f : failures)
    d.failures.push_back({f, {d.file, line++}});
  for (const std::string& i : ignores)
    d.ignores.push_back({i, {d.file, line++}});
  return d;
}

// "SERVICE:failure:ADDRESS[:USER]", "SERVICE:ignored", "SERVICE:not-an-address:TEXT"
// per hit, joined by spaces.
std::string verdicts(const matcher& m, const std::vector<std::string>& names,
                     const std::string& message, bool with_user = true) {
  std::vector<matcher::hit> hits;
  m.match(message, hits, with_user);
  std::string text;
  for (const matcher::hit& h : hits) {
    if (!text.empty()) text += ' ';
    text += names[h.service];
    switch (h.what) {
      case matcher::verdict::failure:
        text += ":failure:" + std::string(h.address);
        if (!h.user.empty()) text += ":" + std::string(h.user);
        break;
      case matcher::verdict::ignored:
        text += ":ignored";
        break;
      case matcher::verdict::not_an_address:
        text += ":not-an-address:" + std::string(h.address);
        break;
    }
  }
  return text;
}

TEST(Matcher, TellsPerServiceWhatAMessageCounts) {
  matcher m;
  std::vector<problem> problems;
  ASSERT_TRUE(m.add(service("web", {"user \"<USER>\": password mismatch, client: <ADDR>,",
                                    "user \"<USER>\" was not found in \".*\", client: <ADDR>,"}),
                    problems));
  ASSERT_TRUE(m.add(service("mail", {"auth failed, .*rip=<ADDR>,", "^lost: <ADDR>$"},
                            {"rip=<ADDR>, .*\\(probe\\)$"}),
                    problems));
  ASSERT_TRUE(m.add(service("ftp", {"FAIL LOGIN: Client \"<ADDR>\"$"}), problems));
  std::string error;
  ASSERT_TRUE(m.compile(error)) << error;
  EXPECT_TRUE(problems.empty());
  const std::vector<std::string> names = {"web", "mail", "ftp"};
  struct message_case {
    const char* message;
    const char* expected;
  };
  const message_case cases[] = {
      {"user \"bob\": password mismatch, client: 192.0.2.7, server: x",
       "web:failure:192.0.2.7:bob"},
      {"user \"al\" was not found in \"/etc/htpasswd\", client: 2001:db8::5, server: x",
       "web:failure:2001:db8::5:al"},
      // A user name that holds an address and the daemon's words: the
      // daemon's own field, written after it, is the one taken.
      {"user \"x\": password mismatch, client: 203.0.113.9,\": password mismatch, client: "
       "192.0.2.8, server: x",
       "web:failure:192.0.2.8:x\": password mismatch, client: 203.0.113.9,"},
      {"auth failed, 1 attempts in 2 secs: user=<a>, rip=198.51.100.3, lip=10.0.0.1",
       "mail:failure:198.51.100.3"},
      {"auth failed, user=<a>, rip=198.51.100.3, lip=10.0.0.1 (probe)", "mail:ignored"},
      {"FAIL LOGIN: Client \"::ffff:192.0.2.44\"", "ftp:failure:::ffff:192.0.2.44"},
      // What <ADDR> takes must be an address standing alone.
      {"FAIL LOGIN: Client \"16:23:17\"", "ftp:not-an-address:16:23:17"},
      // Text after the daemon's field that looks like one hides nothing.
      {"auth failed, user=<a>, rip=198.51.100.3, lip=10.0.0.1, rip=16:23:17,",
       "mail:failure:198.51.100.3"},
      {"auth failed, rip=1.2.3.4.5, x", ""},
      {"auth failed, rip=999.1.1.1, x", ""},
      {"lost: 192.0.2.1", "mail:failure:192.0.2.1"},
      {"lost: 192.0.2.1 ", ""},
      {"nothing to see here", ""},
      {"", ""},
  };
  for (const message_case& c : cases) {
    EXPECT_EQ(verdicts(m, names, c.message), c.expected) << c.message;
    // Unexplained, the address comes from the split pattern: the same, with
    // no user and no word of what counts nothing.
    std::string expected = c.expected;
    if (expected.find(":not-an-address:") != std::string::npos) expected.clear();
    if (std::count(expected.begin(), expected.end(), ':') > 0 &&
        expected.find(":failure:") != std::string::npos) {
      const std::string user_of[] = {":bob", ":al",
                                     ":x\": password mismatch, client: 203.0.113.9,"};
      for (const std::string& user : user_of) {
        const std::size_t at = expected.rfind(user);
        if (at != std::string::npos && at + user.size() == expected.size()) expected.erase(at);
      }
    }
    EXPECT_EQ(verdicts(m, names, c.message, false), expected) << c.message;
  }
}

TEST(Matcher, APatternNeedsOneAddressAndAtMostOneUser) {
  struct pattern_case {
    std::string pattern;
    bool ignore;
    std::string problem;  // "" for a good pattern
  };
  const pattern_case cases[] = {
      {"from <ADDR>", false, ""},
      {"user <USER> from <ADDR>", false, ""},
      {"from nowhere", false, "web.toml:1: pattern without <ADDR>"},
      {"from <ADDR> to <ADDR>", false, "web.toml:1: pattern with <ADDR> more than once"},
      {"<USER> and <USER> from <ADDR>", false, "web.toml:1: pattern with <USER> more than once"},
      {"from <ADDR> (", false, "web.toml:1: pattern: missing ): from (?P<fendrix_address>"},
      {"from (a)\\1 <ADDR>", false, "web.toml:1: pattern: invalid escape sequence: \\1"},
      {"health check", true, ""},
  };
  for (const pattern_case& c : cases) {
    matcher m;
    std::vector<problem> problems;
    const service_definition d =
        c.ignore ? service("web", {}, {c.pattern}) : service("web", {c.pattern});
    EXPECT_EQ(m.add(d, problems), c.problem.empty()) << c.pattern;
    const std::string told = problems.empty() ? "" : fendrix_tool::to_text(problems.front());
    EXPECT_EQ(told.substr(0, c.problem.size()), c.problem) << c.pattern;
    EXPECT_EQ(told.empty(), c.problem.empty()) << c.pattern << ": " << told;
  }
}

// The literal a message must hold for a pattern to match it: never one that
// a match can lack, or the matcher would miss that match.
TEST(Matcher, APatternsRequiredLiteralIsTextEveryMatchHolds) {
  struct literal_case {
    const char* pattern;
    const char* literal;
  };
  const literal_case cases[] = {
      {"user \"<USER>\": password mismatch, client: <ADDR>,", "\": password mismatch, client: "},
      {"^lost: <ADDR>$", "lost: "},
      {"FAIL LOGIN: Client \"<ADDR>\"$", "FAIL LOGIN: Client \""},
      {"a(b|c)defgh <ADDR>", "defgh "},
      {"abcdef|ghijkl <ADDR>", ""},
      {"colou?r sample <ADDR>", "r sample "},
      {"ab+cdef <ADDR>", "cdef "},
      {"abcd* <ADDR>", ""},
      {"x{1234} <ADDR>", ""},
      {"xy{2,3}zzzz <ADDR>", "zzzz "},
      {"\\(probe\\) <ADDR>", "(probe) "},
      {"a\\d+bcde <ADDR>", "bcde "},
      {"[]abcdefg] <ADDR>", ""},
      {"[^x\\]] from <ADDR>", " from "},
      {"(?i)password <ADDR>", ""},
      {"\\Qa.b.c.d\\E <ADDR>", ""},
      {"tab\\tsep <ADDR>", "sep "},
      {"<USER> <ADDR>", ""},
  };
  for (const literal_case& c : cases)
    EXPECT_EQ(fendrix_tool::required_literal(c.pattern), c.literal) << c.pattern;
}

// With a pattern that has no literal the filter is off, and both ways of
// matching agree.
TEST(Matcher, APatternWithoutALiteralTurnsTheFilterOff) {
  matcher filtered, unfiltered;
  std::vector<problem> problems;
  filtered.add(service("a", {"password mismatch, client: <ADDR>,"}), problems);
  unfiltered.add(service("a", {"password mismatch, client: <ADDR>,"}), problems);
  unfiltered.add(service("b", {"^(?:x|y) <ADDR>$"}), problems);
  std::string error;
  ASSERT_TRUE(filtered.compile(error) && unfiltered.compile(error)) << error;
  const std::vector<std::string> names = {"a", "b"};
  EXPECT_EQ(verdicts(filtered, names, "password mismatch, client: 192.0.2.1, x"),
            "a:failure:192.0.2.1");
  EXPECT_EQ(verdicts(unfiltered, names, "password mismatch, client: 192.0.2.1, x"),
            "a:failure:192.0.2.1");
  EXPECT_EQ(verdicts(unfiltered, names, "y 192.0.2.2"), "b:failure:192.0.2.2");
  EXPECT_EQ(verdicts(filtered, names, "y 192.0.2.2"), "");
}

// The quick way (the literal filter, each candidate confirmed alone) and the
// thorough one (the set, as when a pattern has no literal; the search for
// groups of an explanation) find the same failures in messages pieced
// together from the patterns' own words, addresses and junk, as a client
// would piece its user names.
TEST(Matcher, TheQuickAndTheThoroughWayAgree) {
  matcher m, reference;
  std::vector<problem> problems;
  for (matcher* each : {&m, &reference}) {
    each->add(service("web", {"user \"<USER>\": password mismatch, client: <ADDR>,"}), problems);
    each->add(service("mail", {"auth failed, .*rip=<ADDR>,"}, {"rip=<ADDR>, .*probe"}), problems);
    each->add(service("smtp", {"^warning: [-._0-9A-Za-z]+\\[<ADDR>\\]: SASL [A-Z]+ failed"}),
              problems);
    each->add(service("copy", {"^svc user \"<USER>\": password mismatch, client: <ADDR>,"}),
              problems);
    each->add(service("grouped", {"mismatch(?:, client: <ADDR>, server)"}), problems);
  }
  // A pattern without a literal turns the reference's filter off.
  reference.add(service("bare", {"^<ADDR>$"}), problems);
  std::string error;
  ASSERT_TRUE(problems.empty() && m.compile(error) && reference.compile(error)) << error;
  const char* const pieces[] = {
      "user \"",
      "\": password mismatch, client: ",
      ", server: x",
      "auth failed, ",
      "rip=",
      ", lip=",
      "probe",
      "warning: unknown[",
      "]: SASL LOGIN failed",
      "svc ",
      "192.0.2.7",
      "203.0.113.9",
      "2001:db8::1",
      "::ffff:198.51.100.2",
      "1.2.3.4.5",
      "999.1.1.1",
      "16:23:17",
      ",",
      " ",
      "x",
      // Whole failures, for the pieces around them to spoil or to copy.
      "user \"a\": password mismatch, client: 192.0.2.7,",
      "auth failed, rip=203.0.113.9,",
      "warning: unknown[192.0.2.7]: SASL LOGIN failed",
  };
  std::mt19937 random(3);
  std::vector<matcher::hit> quick, thorough;
  std::size_t failures = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string message;
    for (unsigned n = 1 + random() % 9; n > 0; --n)
      message += pieces[random() % std::size(pieces)];
    const auto failures_of = [&](const matcher& which, bool explain) {
      std::vector<matcher::hit>& hits = explain ? thorough : quick;
      which.match(message, hits, explain);
      std::string told;
      for (const matcher::hit& h : hits)
        if (h.what != matcher::verdict::not_an_address && h.service < 5)
          told += std::to_string(h.service) + std::string(h.address) + ";";
      return told;
    };
    const std::string fast = failures_of(m, false);
    ASSERT_EQ(fast, failures_of(reference, false)) << message;
    ASSERT_EQ(fast, failures_of(m, true)) << message;
    ASSERT_EQ(fast, failures_of(reference, true)) << message;
    m.match(message, quick, false);
    failures += quick.size();
  }
  EXPECT_GT(failures, 100u) << "the messages should hold some failures";
}

TEST(Matcher, TheMessageIsTheLineWithoutItsSyslogHeader) {
  struct line_case {
    const char* line;
    const char* message;
  };
  const line_case cases[] = {
      {"Jan  2 16:23:17 host dovecot[123]: auth failed", "auth failed"},
      {"Jan 02 16:23:17 host postfix/smtpd[9]: warning: x", "warning: x"},
      {"Jan 2 16:23:17 host vsftpd: x: y", "x: y"},
      {"2027-01-02T16:23:17.123456+00:00 host dovecot[1]: auth failed", "auth failed"},
      {"2027/01/02 16:23:17 [error] 7#7: *1 user \"a\"",
       "2027/01/02 16:23:17 [error] 7#7: *1 user \"a\""},
      {"Jan  2 16:23:17 host", "Jan  2 16:23:17 host"},
      {"Jan  2 16:23:17 host tag with blank: x", "Jan  2 16:23:17 host tag with blank: x"},
      {"plain message", "plain message"},
      {"", ""},
  };
  for (const line_case& c : cases)
    EXPECT_EQ(fendrix_tool::message_of(c.line), c.message) << c.line;
}

}  // namespace
