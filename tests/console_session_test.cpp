// The console as the daemon drives it, and the commands that read its files
// back: a ban's history, its lines and its hook, across a restart.

#include "session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "commands.h"
#include "harness.h"
#include "settings.h"

namespace {

using namespace std::chrono_literals;

constexpr time_t t0 = 1798761600;  // 2027-01-01T00:00:00Z

// Makes the ban event a test hands to a session in place of a real manager's. Each such ban lasts
// 600 seconds, so one made at t0 + 3 is due at t0 + 603; the hook's <600> and the history's
// length=10m below both come from this duration.
velkor::ban_event banned(const std::string& ip, time_t at, const std::string& service) {
  velkor::ban_event e;
  e.what = velkor::ban_event::banned;
  e.ip = ip;
  e.duration = 600;
  e.due = at + 600;
  e.reason = "failed-password";
  e.service = service;
  return e;
}

// Leaves the service unset. The lift hook below still expects nginx-auth for {service}, so the
// session has to take it from the ban it recorded for the same address.
velkor::ban_event lifted(const std::string& ip) {
  velkor::ban_event e;
  e.what = velkor::ban_event::lifted;
  e.ip = ip;
  e.reason = "due";
  return e;
}

// The time is passed in and not read from a clock, so what a command answers does not depend on
// when the test runs.
console::command_context context(const harness::temp_dir& dir, time_t now) {
  console::command_context c;
  c.state_directory = dir.path();
  c.version = "0.4.0";
  c.host = "test";
  c.now = now;
  c.white_listed = [](const std::string& a) { return a == "10.9.0.3"; };
  return c;
}

// Runs one command in this process and checks its exit code against want. Output and errors come
// back joined, so an exact comparison of the result also proves that neither stream held anything
// more.
std::string run(int (*command)(const console::command_context&, const std::vector<std::string>&,
                               std::ostream&, std::ostream&),
                const console::command_context& c, const std::vector<std::string>& args,
                int want = 0) {
  std::ostringstream out, err;
  EXPECT_EQ(command(c, args, out, err), want) << err.str();
  return out.str() + err.str();
}

TEST(ConsoleSession, RecordsBansLinesAndHooksAndTheCommandsReadThemBack) {
  harness::temp_dir dir;
  const std::string hook = dir / "hook";
  // One write per call, so that hooks running at once do not mix their lines.
  harness::write_file(hook, "#!/bin/sh\nprintf '%s\\n' \"$(printf '<%s>' \"$@\")\" >>\"" +
                                dir.path() + "/calls\"\n");
  ::chmod(hook.c_str(), 0755);
  console::console_settings settings;
  settings.on_ban = {hook, "ban", "{address}", "{service}", "{duration}"};
  settings.service_on_ban["quiet"] = {};
  settings.on_lift = {hook, "lift", "{address} of {service}"};
  {
    // The session has its own block so that it is destroyed before the next one opens the same
    // directory, as at a restart.
    console::session s(settings, dir.path(), t0);
    s.watch("sshd", "journal", true, 3);
    // Three failures meet the limit given to watch. The ports 4000 to 4002 tell the lines apart,
    // and explain is later asked for the last of them.
    for (int i = 0; i < 3; ++i)
      s.counted(
          "192.0.2.1", "sshd",
          "Failed password for root from 192.0.2.1 port " + std::to_string(4000 + i) + " ssh2",
          t0 + i);
    s.event(banned("192.0.2.1", t0 + 3, "sshd"), t0 + 3);
    s.event(banned("192.0.2.2", t0 + 4, "quiet"), t0 + 4);  // its service has no hook
    s.event(banned("192.0.2.3", t0 + 5, "nginx-auth"), t0 + 5);
    s.event(lifted("192.0.2.3"), t0 + 605);
    std::string error;
    ASSERT_TRUE(s.sweep(t0 + 606, error)) << error;
    // Each hook appends one line; wait for the three.
    const auto calls = [&dir] {
      const std::string text = harness::read_file(dir / "calls");
      return std::count(text.begin(), text.end(), '\n');
    };
    // Waits at most 500 times 10 ms, about five seconds. Running out of time is no failure here;
    // the checks on the file's text below report a missing call.
    for (int i = 0; i < 500 && calls() < 3; ++i)
      std::this_thread::sleep_for(10ms);
  }
  const std::string calls = harness::read_file(dir / "calls");
  EXPECT_NE(calls.find("<ban><192.0.2.1><sshd><600>\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("<lift><192.0.2.3 of nginx-auth>\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("192.0.2.2"), std::string::npos) << calls;

  // A restart: 192.0.2.2 was lifted while no daemon ran.
  {
    console::session s(settings, dir.path(), t0 + 700);
    velkor::_ban still;
    still.ip = "192.0.2.1";
    still.banned_at = t0 + 3;
    still.duration = 600;
    velkor::_ban older;  // made before the history was kept
    older.ip = "198.51.100.7";
    older.banned_at = t0 - 50;
    older.duration = 7200;
    older.reason = "manual";
    s.started({still, older}, t0 + 700);
  }
  const console::command_context c = context(dir, t0 + 500);
  const std::string explained = run(console::explain_command, c, {"192.0.2.1"});
  EXPECT_NE(explained.find("192.0.2.1: banned since 2027-01-01T00:00:03Z"), std::string::npos)
      << explained;
  EXPECT_NE(explained.find("Failed password for root from 192.0.2.1 port 4002 ssh2"),
            std::string::npos)
      << explained;
  EXPECT_NE(run(console::explain_command, c, {"10.9.0.3"}).find("white-listed"), std::string::npos);
  EXPECT_EQ(run(console::explain_command, c, {"203.0.113.99"}),
            "203.0.113.99: never seen: no ban, no failure, no history\n");
  run(console::explain_command, c, {}, 2);
  // An IPv6 address is explained by its network's ban.
  {
    console::session s(settings, dir.path(), t0 + 800);
    velkor::ban_event e = banned("2001:db8:bad:1::/64", t0 + 800, "quiet");
    s.event(e, t0 + 800);
  }
  console::command_context later = context(dir, t0 + 900);
  // The ban is recorded under the /64, but the answer is headed by the address that was asked for.
  // Its start, t0 + 800, is 13 minutes and 20 seconds past midnight.
  const std::string v6 = run(console::explain_command, later, {"2001:db8:bad:1::77"});
  EXPECT_NE(v6.find("2001:db8:bad:1::77: banned since 2027-01-01T00:13:20Z"), std::string::npos)
      << v6;

  const std::string all = run(console::history_command, c, {});
  EXPECT_NE(all.find("192.0.2.3  service=nginx-auth"), std::string::npos) << all;
  EXPECT_NE(all.find("ended=due"), std::string::npos) << all;
  EXPECT_NE(all.find("192.0.2.2  service=quiet reason=failed-password length=10m ended=gone"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("198.51.100.7"), std::string::npos) << all;
  const std::string nginx = run(console::history_command, c, {"--service", "nginx-auth", "--json"});
  EXPECT_NE(nginx.find("\"address\":\"192.0.2.3\""), std::string::npos) << nginx;
  EXPECT_EQ(nginx.find("192.0.2.1"), std::string::npos) << nginx;
  const std::string recent = run(console::history_command, c, {"--since", "2027-01-01T00:00:05Z"});
  EXPECT_EQ(recent.find("192.0.2.2"), std::string::npos) << recent;
  run(console::history_command, c, {"--since", "yesterday"}, 2);

  const std::string wrote = run(console::report_command, c, {"--html", dir / "report.html"});
  EXPECT_EQ(wrote, "wrote " + (dir / "report.html") + "\n");
  EXPECT_NE(harness::read_file(dir / "report.html").find("<svg"), std::string::npos);

  console::status_report s;
  console::fill_status_from_files(c, s);
  EXPECT_EQ(s.bans_enforced, 3u);  // 192.0.2.1, 198.51.100.7 and the /64
  ASSERT_FALSE(s.top.empty());
}

TEST(ConsoleSettings, ReadsItsKeysAndTheDropInsThatReplaceThem) {
  harness::temp_dir dir;
  harness::write_file(dir / "fendrix.toml",
                      "firewall = \"nftables\"\n"
                      "on_ban = [\"/usr/bin/logger\", \"{address}\"]\n"
                      "hook_timeout_seconds = 3\n"
                      "[service.sshd]\nfail_limit = 3\non_lift = [\"/bin/true\"]\n");
  ::mkdir((dir / "fendrix.d").c_str(), 0755);
  harness::write_file(dir / "fendrix.d/50-history.toml", "history_days = 7\n");
  // Each value here is wrong in its own way, to show that a bad one is reported and skipped while
  // the good keys of the other files still hold.
  harness::write_file(dir / "fendrix.d/60-bad.toml",
                      "on_lift = [\"mail\"]\nhistory_max_megabytes = 0\n"
                      "[service.web]\non_ban = \"not an array\"\n");
  std::vector<std::string> problems;
  const console::console_settings s =
      console::read_console_settings(dir / "fendrix.toml", problems);
  EXPECT_EQ(s.on_ban, (std::vector<std::string>{"/usr/bin/logger", "{address}"}));
  EXPECT_EQ(s.hook_timeout_seconds, 3u);
  EXPECT_EQ(s.history_days, 7u);
  EXPECT_EQ(s.history_max_megabytes, 32u);
  // False asks for the lift hook. sshd has its own; nginx-auth would fall back to the general
  // on_lift, which was refused because "mail" is not an absolute path, so it gets none.
  EXPECT_EQ(s.hook(false, "sshd"), (std::vector<std::string>{"/bin/true"}));
  EXPECT_TRUE(s.hook(false, "nginx-auth").empty());
  const std::string bad = dir / "fendrix.d/60-bad.toml";
  EXPECT_EQ(problems,
            (std::vector<std::string>{
                bad + ":1: on_lift: a hook's program must be an absolute path",
                bad + ":2: history_max_megabytes: a whole number from 1 to 4096 is expected",
                bad + ":4: on_ban: an array of strings is expected"}));
  EXPECT_TRUE(console::is_console_key("on_ban"));
  EXPECT_FALSE(console::is_console_key("firewall"));
}

}  // namespace
