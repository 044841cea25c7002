// Times in ISO 8601 with a zone, and the escaping that keeps any text one
// field of one line.

#include "text.h"

#include <gtest/gtest.h>

namespace {

TEST(ConsoleText, TimesHaveAZoneAndReadBack) {
  EXPECT_EQ(console::iso_time(1798774845), "2027-01-01T03:40:45Z");
  // The first three cases are one moment written in three zones: 04:40:45 at +01:00 is 03:40:45 in
  // UTC. A date alone means midnight UTC, but a time without a zone is refused as ambiguous.
  struct {
    const char* text;
    bool ok;
    time_t t;
  } cases[] = {
      {"2027-01-01T03:40:45Z", true, 1798774845},
      {"2027-01-01T04:40:45+01:00", true, 1798774845},
      {"2026-12-31T22:40:45-05:00", true, 1798774845},
      {"2027-01-01", true, 1798761600},
      {"2027-01-01T03:40:45", false, 0},  // no zone
      {"2027-13-01", false, 0},
      {"yesterday", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    time_t t = 0;
    EXPECT_EQ(console::parse_iso_time(c.text, t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t, c.t) << c.text;
    }
  }
}

TEST(ConsoleText, FieldsRoundTripWhateverTheyHold) {
  // The percent sign is the delicate case: a literal "%09" must come back as those three
  // characters and not as a tab.
  for (const std::string text : {"", "plain", "a\tb\nc\rd", "%", "%09", "%0", "100%", "\t\t"}) {
    const std::string field = console::escape_field(text);
    EXPECT_EQ(field.find_first_of("\t\n\r"), std::string::npos) << text;
    EXPECT_EQ(console::unescape_field(field), text);
  }
  EXPECT_EQ(console::json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
  EXPECT_EQ(console::html_escape("<script>&\"'"), "&lt;script&gt;&amp;&quot;&#39;");
  // 90061 is 86400 + 3600 + 60 + 1, one of each unit.
  EXPECT_EQ(console::span_text(90061), "1d1h1m1s");
  EXPECT_EQ(console::span_text(0), "0s");
}

}  // namespace
