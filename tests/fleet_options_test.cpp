// ssh_watch's --fleet options.

#include <gtest/gtest.h>

#include "options.h"

namespace ssh_watch {
namespace {

TEST(FleetOptions, ReadsEveryOption) {
  // The last option uses the --name=value form and the others take their value from the next
  // argument; both must work.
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
  // The rate has its default even while the fleet is off, which an empty URL list stands for.
  EXPECT_EQ(r.opts.fleet.max_per_minute, 600u);
}

TEST(FleetOptions, RefusesBadValues) {
  // A trailing comma yields an empty last URL, which is refused and not skipped. Any other fleet
  // option without --fleet is an error too, shown here with --fleet-id.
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
  };
  for (const auto& c : cases) {
    const parse_result r = parse_options(c.args);
    // With a start position of 0, rfind can match only at the beginning, so each expected text
    // must be a prefix of the error.
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.error << " -> " << r.error;
  }
}

}  // namespace
}  // namespace ssh_watch
