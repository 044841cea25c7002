// ssh_watch's --fleet options, and --list's mark of fleet bans.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "ban_list.h"
#include "options.h"
#include "receiver.h"

namespace ssh_watch {
namespace {

// Option strings go straight into parse_options, and the test reads back the fleet settings it
// fills. The last option uses the "--name=value" spelling and the others take the next argument,
// so both forms are covered. The URL list splits at the comma and keeps its order.
TEST(FleetOptions, ReadsEveryOption) {
  const parse_result r =
      parse_options({"--fleet", "nats://a:4222,tls://b:4222", "--fleet-id", "web1", "--fleet-creds",
                     "c", "--fleet-tls-ca", "ca", "--fleet-tls-cert", "cert", "--fleet-tls-key",
                     "key", "--fleet-max-per-minute=20"});
  ASSERT_EQ(r.error, "");
  const fleet_settings& f = r.opts.fleet;
  EXPECT_EQ(f.urls, (std::vector<std::string>{"nats://a:4222", "tls://b:4222"}));
  EXPECT_EQ(f.id, "web1");
  EXPECT_EQ(f.creds, "c");
  EXPECT_EQ(f.tls_ca, "ca");
  EXPECT_EQ(f.tls_cert, "cert");
  EXPECT_EQ(f.tls_key, "key");
  EXPECT_EQ(f.max_per_minute, 20u);
}

TEST(FleetOptions, OffByDefault) {
  const parse_result r = parse_options({});
  EXPECT_TRUE(r.opts.fleet.urls.empty());
  EXPECT_EQ(r.opts.fleet.max_per_minute, 600u);
}

TEST(FleetOptions, RefusesBadValues) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--fleet", "http://a"}, "--fleet: 'http://a' is not a nats:// or tls:// URL"},
      {{"--fleet", "nats://a,"}, "--fleet: '' is not a nats:// or tls:// URL"},
      {{"--fleet", ""}, "--fleet: '' is not"},
      {{"--fleet-id", "web1"}, "--fleet-*: needs --fleet URL"},
      {{"--fleet", "nats://a", "--fleet-tls-ca", ""}, "--fleet-tls-ca: the file name is empty"},
      {{"--fleet", "nats://a", "--fleet-max-per-minute", "0"}, "--fleet-max-per-minute: '0'"},
      {{"--fleet", "nats://a", "--fleet-batch", "0"},
       "--fleet-batch: '0' is not a whole number "
       "from 1 to 256"},
      {{"--fleet", "nats://a", "--fleet-batch", "257"}, "--fleet-batch: '257'"},
  };
  for (const auto& c : cases) {
    const parse_result r = parse_options(c.args);
    // rfind with position 0 can match only at the start, so each expected text is a prefix and the
    // rest of the message may vary. A bad value that is accepted leaves no such prefix and fails
    // too.
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.error << " -> " << r.error;
  }
}

TEST(FleetOptions, ReadsTheCapsAndTheFleetWideLift) {
  parse_result r = parse_options(
      {"--fleet", "nats://a:4222", "--fleet-max-active", "50", "--fleet-min-origins=2"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.opts.fleet.max_active, 50u);
  EXPECT_EQ(r.opts.fleet.min_origins, 2u);
  EXPECT_FALSE(r.opts.fleet.lift);
  // Without a URL, --fleet is accepted beside --unban or --unban-all, in either order. In the
  // second case the argument after it, --unban-all, must not be taken for its URL.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--unban", "192.0.2.1", "--fleet"}, {"--fleet", "--unban-all"}}) {
    r = parse_options(args);
    EXPECT_EQ(r.error, "") << args[0];
    EXPECT_TRUE(r.opts.fleet.lift) << args[0];
  }
  r = parse_options({"--list", "--fleet"});
  EXPECT_EQ(r.error.rfind("--fleet: needs URL", 0), 0u) << r.error;
  EXPECT_EQ(parse_options({}).opts.fleet.max_active, 100000u);
  EXPECT_EQ(parse_options({}).opts.fleet.min_origins, 1u);
  // One ban a message, for a fleet that still has 0.3.0 hosts.
  r = parse_options({"--fleet", "nats://a:4222", "--fleet-batch", "1"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.opts.fleet.batch, 1u);
  EXPECT_EQ(parse_options({}).opts.fleet.batch, 256u);
}

// The fleet's refusals are counted by reason, in --stats and the metrics.
TEST(FleetStats, CountsRefusalsByReason) {
  tool_counters tool;
  tool.count_fleet_refusal("over-rate");
  tool.count_fleet_refusal("over-rate");
  tool.count_fleet_refusal("fleet-server");
  // An unknown reason must leave the counts checked below at 2 and 1.
  tool.count_fleet_refusal("no-such-reason");
  const auto figures = statistics_of(velkor::statistics{}, tool);
  const std::string text = stats_text(figures);
  // The newlines on both sides pin the whole line, so a count of 20 would not pass for 2. The
  // hyphen of "over-rate" becomes an underscore in the figure's name.
  EXPECT_NE(text.find("\nfleet_refused_over_rate 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nfleet_refused_fleet_server 1\n"), std::string::npos) << text;
  EXPECT_NE(
      prometheus_text(figures).find("ssh_watch_fleet_refused_total{reason=\"over_rate\"} 2\n"),
      std::string::npos);
}

TEST(FleetStats, NamesTheReasonsAsTheFleetDoes) {
  // The lengths must agree before the loop, which indexes the names up to refusal_kinds. A reason
  // added to one side needs the same position in the other.
  ASSERT_EQ(std::size(fleet_refusal_names), velkor::fleet::refusal_kinds);
  for (std::size_t i = 0; i < velkor::fleet::refusal_kinds; ++i) {
    EXPECT_STREQ(fleet_refusal_names[i],
                 velkor::fleet::refusal_name(static_cast<velkor::fleet::refusal>(i)));
  }
}

TEST(FleetList, NamesTheOriginOfFleetBans) {
  // mkdtemp writes the real name over the X's, so this must be a writable array.
  char dir[] = "/tmp/fleet_ssh_watch_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string db = std::string(dir) + "/bans.db";
  // Each temporary stream closes at the end of its statement, so the data is on file before
  // read_ban_list opens it.
  std::ofstream(db) << "192.0.2.1-1000\n192.0.2.2-2000\n";
  // Only the second address gets a line here, so the first ban must load with an empty origin.
  std::ofstream(db + ".meta") << "192.0.2.2 2000 60 failures h1\n";
  const ban_list list = read_ban_list(db);
  ASSERT_EQ(list.bans.size(), 2u);
  EXPECT_EQ(list.bans[0].origin, "");
  EXPECT_EQ(list.bans[1].origin, "h1");
  EXPECT_EQ(list.bans[1].duration, 60);
  std::vector<std::string> lines;
  const std::string text = format_bans(list.bans, 10);
  // Only text ended by a newline is collected, so a last line without one would fail the count of
  // 2.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 2u);
  // The origin is the last tab-separated column, and an empty one is shown as "-".
  EXPECT_EQ(lines[0].substr(lines[0].rfind('\t')), "\t-") << lines[0];
  EXPECT_EQ(lines[1].substr(lines[1].rfind('\t')), "\th1");
  // rmdir removes only an empty directory, so both files go first.
  std::remove((db + ".meta").c_str());
  std::remove(db.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace ssh_watch
