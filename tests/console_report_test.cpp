// The HTML report: self-contained, every text of the attacker's escaped, and
// (in headless Chromium, when it is installed) a page whose chart shows.

#include "report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace {

using console::ban_record;

constexpr time_t t0 = 1798761600;  // 2027-01-01T00:00:00Z

// A day of bans from two services and the fleet, some still active.
console::report_input a_day() {
  console::report_input in;
  in.host = "web-1";
  in.version = "fendrix 0.4.0";
  in.now = t0 + 24 * 3600;
  // The squares scatter the starts unevenly over the day: i = 50 gives 92500 % 86400 = 6100, or
  // 01:41:40. The addresses run from .0 to .36, so they share one /24, while every third ban is
  // nginx-auth and every fifth comes from host-b.
  for (int i = 0; i < 400; ++i) {
    ban_record r;
    r.address = "203.0.113." + std::to_string(i % 37);
    r.start = t0 + (static_cast<time_t>(i) * i * 37) % (24 * 3600);
    r.length = 600;
    r.service = i % 3 == 0 ? "nginx-auth" : "sshd";
    r.reason = "failed-password";
    r.origin = i % 5 == 0 ? "host-b" : "";
    r.end = r.start + 600;
    r.ended_by = "due";
    in.records.push_back(r);
  }
  // This ban has no end, so it is still active, and it started a minute before the report's time.
  // Its address and reason carry markup to be escaped.
  ban_record active;
  active.address = "2001:db8::<b>";
  active.start = in.now - 60;
  active.length = 3600;
  active.service = "sshd";
  active.reason = "<script>alert(1)</script>";
  in.records.push_back(active);
  return in;
}

TEST(ConsoleReport, IsOnePageThatFetchesNothingAndEscapesWhatItShows) {
  const std::string html = console::render_report(a_day());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  // One reason contains a script tag, so this fails on a missed escape as well as on a script of
  // the page's own.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // This rules out absolute URLs of any scheme, even one that is never fetched, such as an SVG
  // namespace declaration.
  EXPECT_EQ(html.find("://"), std::string::npos);
  EXPECT_EQ(html.find("src="), std::string::npos);
  EXPECT_EQ(html.find("<link"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("<svg id=\"bans-per-hour\""), std::string::npos);
  EXPECT_NE(html.find("fill=\"" + console::service_colour(0) + "\""), std::string::npos);
  EXPECT_NE(html.find("fill=\"" + console::service_colour(1) + "\""), std::string::npos);
  EXPECT_NE(html.find("<td>203.0.113.0/24</td>"), std::string::npos);
  EXPECT_NE(html.find("<td>host-b</td>"), std::string::npos);
  // The report's own time, t0 plus 24 hours, not the start of a ban.
  EXPECT_NE(html.find("2027-01-02T00:00:00Z"), std::string::npos);
}

TEST(ConsoleReport, NamesNetworks) {
  EXPECT_EQ(console::network_of("192.0.2.77"), "192.0.2.0/24");
  EXPECT_EQ(console::network_of("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(console::network_of("2001:db8:1:2::/64"), "2001:db8:1:2::/64");
  // Text that is no address comes back unchanged, whereas ipv6_network answers an empty string for
  // what it does not handle.
  EXPECT_EQ(console::network_of("not an address"), "not an address");
  EXPECT_EQ(console::ipv6_network("2001:db8:1:2:3:4:5:6", 64), "2001:db8:1:2::/64");
  // A /56 ends in the middle of the fourth group: 0002 keeps only its upper eight bits, which are
  // zero, so the group vanishes into the :: of the result.
  EXPECT_EQ(console::ipv6_network("2001:db8:1:2:3:4:5:6", 56), "2001:db8:1::/56");
  EXPECT_EQ(console::ipv6_network("2001:db8::1", 128), "");
  EXPECT_EQ(console::ipv6_network("192.0.2.1", 64), "");
}

TEST(ConsoleReport, AnEmptyHistoryIsAPageToo) {
  console::report_input in;
  in.host = "quiet";
  in.now = t0;
  const std::string html = console::render_report(in);
  EXPECT_NE(html.find("0 bans in the history"), std::string::npos);
  EXPECT_NE(html.find("</html>"), std::string::npos);
}

// Chromium renders the page to a PNG; the chart's two colours cover a good
// part of it. CONSOLE_REPORT_SHOT names where to keep the picture (docs/).
TEST(ConsoleReportChromium, ShowsTheChart) {
  // Without the browser a local run skips this test, but with CI set to true it fails, so the
  // check cannot drop out there unnoticed.
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) {
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true")
      FAIL() << "chromium is missing (scripts/setup installs it)";
    GTEST_SKIP() << "chromium is not installed";
  }
  harness::temp_dir dir;
  harness::write_file(dir / "report.html", console::render_report(a_day()));
  const std::string shot = dir / "report.png";
  // Its own profile and no network: the page must need none.
  const std::string command =
      "cd " + dir.path() + " && HOME=" + dir.path() +
      " timeout 90 chromium --headless --no-sandbox --disable-gpu --no-first-run"
      " --user-data-dir=" +
      dir.path() +
      "/profile --proxy-server=127.0.0.1:9"
      " --hide-scrollbars --window-size=1100,900 --screenshot=" +
      shot + " file://" + dir.path() + "/report.html >" + dir.path() + "/chromium.log 2>&1";
  // The timeout command exits non-zero when it has to stop the browser after 90 seconds, so a hang
  // fails here too, with the browser's log as the message.
  ASSERT_EQ(std::system(command.c_str()), 0) << harness::read_file(dir / "chromium.log");
  ASSERT_TRUE(harness::exists(shot)) << harness::read_file(dir / "chromium.log");
  // The leading # is cut from each colour because the shell would take a word starting with it as
  // a comment and drop the rest of the command.
  const std::string count = "python3 " PNG_COLOURS " " + shot + " " +
                            console::service_colour(0).substr(1) + " " +
                            console::service_colour(1).substr(1) + " >" + dir.path() + "/counts";
  ASSERT_EQ(std::system(count.c_str()), 0);
  std::istringstream counts(harness::read_file(dir / "counts"));
  std::string colour;
  long pixels = 0;
  while (counts >> colour >> pixels)
    EXPECT_GT(pixels, 2000) << "the chart's #" << colour << " hardly shows";
  // The pixel checks above do not end the test when they fail, so the picture is kept for a poor
  // chart as well.
  if (const char* keep = std::getenv("CONSOLE_REPORT_SHOT")) {
    std::ifstream in(shot, std::ios::binary);
    std::ofstream out(keep, std::ios::binary);
    out << in.rdbuf();
  }
}

}  // namespace
