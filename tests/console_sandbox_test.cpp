// The console beside a real ban manager on the kernel's nftables, fed with
// real sshd lines as the daemon feeds it, in the firewall sandbox: explain
// shows the lines behind each ban verbatim, the history keeps lifted bans
// across restarts, hooks get their arguments while one that hangs is killed
// and holds up no ban.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "commands.h"
#include "fendrix.h"
#include "harness.h"
#include "session.h"
#include "ssh_log.h"
#include "virtual_clock.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> log_lines() {
  std::ifstream in(SSHD_SESSIONS);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string nft_elements() {
  const std::string out = "/tmp/console-sandbox-nft.out";
  std::system(("nft list table inet fendrix >" + out + " 2>&1").c_str());
  return harness::read_file(out);
}

// Feeds `lines` as the daemon does: each new attempt is a failure of the
// manager and a line kept for the address; a login forgives.
void feed(velkor::fendrix& manager, console::session& s, const std::vector<std::string>& lines) {
  ssh_log::log_reader reader;
  const time_t now = std::time(nullptr);
  for (const std::string& line : lines) {
    const auto e = reader.read_line(line, now);
    if (!e) continue;
    s.sshd_message(line, false, 0, 0, now);
    if (e->forgiven != 0) manager.forgive(e->address, "sshd", e->forgiven);
    for (std::size_t i = 0; i < e->attempts; ++i)
      manager.fail(e->address, "sshd");
  }
}

struct daemon {
  daemon(const harness::temp_dir& dir, const console::console_settings& settings)
      : session(settings, dir.path(), std::time(nullptr)) {
    velkor::options o;
    o.backend = velkor::firewall::nftables;
    o.state_file = dir / "bans.db.state";
    manager = vclock::make_manager(10, 10, 3, dir / "bans.db", o);
    manager->set_service("sshd", 10, 10, 3);
    session.watch("sshd", "journal", true, 3);
    session.started(manager->bans(), std::time(nullptr));
    manager->on_event([this](const velkor::ban_event& e) { session.event(e, std::time(nullptr)); });
  }
  ~daemon() { manager->on_event({}); }
  console::session session;
  vclock::manager manager;
};

std::string run(int (*command)(const console::command_context&, const std::vector<std::string>&,
                               std::ostream&, std::ostream&),
                const harness::temp_dir& dir, const std::vector<std::string>& args) {
  console::command_context c;
  c.state_directory = dir.path();
  c.version = "test";
  c.host = "sandbox";
  c.now = std::time(nullptr);
  std::ostringstream out, err;
  EXPECT_EQ(command(c, args, out, err), 0) << err.str();
  return out.str();
}

TEST(ConsoleSandbox, ExplainHistoryAndHooksOnTheRealFirewall) {
  if (std::getenv("FENDRIX_SANDBOX") == nullptr) GTEST_SKIP() << "runs only in scripts/sandbox";
  harness::temp_dir dir;
  // The hook hangs for 10.9.0.2 and writes its arguments for the others.
  const std::string hook = dir / "hook";
  harness::write_file(hook,
                      "#!/bin/sh\n[ \"$1\" = 10.9.0.2 ] && exec sleep 60\n"
                      "printf '<%s>' \"$@\" >\"" +
                          dir.path() + "/hook.$1\"\n");
  ::chmod(hook.c_str(), 0755);
  console::console_settings settings;
  settings.on_ban = {hook, "{address}", "{service}", "a {reason} with spaces", "{duration}"};
  settings.hook_timeout_seconds = 5;
  const std::vector<std::string> lines = log_lines();
  ASSERT_GT(lines.size(), 50u);

  std::set<std::string> banned;
  {
    daemon d(dir, settings);
    const auto before = std::chrono::steady_clock::now();
    feed(*d.manager, d.session, lines);
    // Every ban is in the kernel's set at once: none waits for the hook that
    // hangs until its timeout of 5 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
    for (const velkor::_ban& b : d.manager->bans())
      banned.insert(b.ip);
    ASSERT_GE(banned.size(), 2u);
    ASSERT_EQ(banned.count("10.9.0.2"), 1u);
    std::string error;
    ASSERT_TRUE(d.session.sweep(std::time(nullptr), error)) << error;  // the lines to the file
    const std::string nft = nft_elements();
    for (const std::string& a : banned)
      EXPECT_NE(nft.find(a), std::string::npos) << a << nft;

    for (const std::string& a : banned) {
      const std::string explained = run(console::explain_command, dir, {a});
      EXPECT_NE(explained.find(a + ": banned since "), std::string::npos) << explained;
      // Each line shown is one of sshd's, verbatim.
      std::istringstream shown(explained);
      std::size_t verbatim = 0;
      for (std::string line; std::getline(shown, line);) {
        if (line.rfind("  20", 0) != 0 || line.find(" service=") != std::string::npos) continue;
        const std::string text = line.substr(line.find('Z') + 2);
        EXPECT_NE(std::find(lines.begin(), lines.end(), text), lines.end()) << text;
        ++verbatim;
      }
      EXPECT_GE(verbatim, 1u) << explained;
      EXPECT_LE(verbatim, 3u) << explained;  // the last fail_limit
    }
    // The hooks: exactly their arguments, the one with spaces one of them.
    for (int i = 0; i < 1000; ++i) {
      bool all = true;
      for (const std::string& a : banned)
        all = all && (a == "10.9.0.2" || harness::exists(dir / ("hook." + a)));
      if (all && d.session.hooks().timed_out == 1) break;
      std::this_thread::sleep_for(20ms);
    }
    for (const std::string& a : banned) {
      if (a == "10.9.0.2") continue;
      EXPECT_EQ(harness::read_file(dir / ("hook." + a)),
                "<" + a + "><sshd><a failures with spaces><600>")
          << a;
    }
    EXPECT_EQ(d.session.hooks().timed_out, 1u);
    EXPECT_FALSE(harness::exists(dir / "hook.10.9.0.2"));
    EXPECT_TRUE(d.manager->lift("10.9.0.2"));
    ASSERT_TRUE(d.session.sweep(std::time(nullptr), error)) << error;
  }
  // A restart keeps the lifted ban and the active ones.
  {
    daemon d(dir, settings);
    const std::string history = run(console::history_command, dir, {"--json"});
    EXPECT_NE(history.find("{\"address\":\"10.9.0.2\""), std::string::npos) << history;
    EXPECT_NE(history.find("\"ended_by\":\"manual\""), std::string::npos) << history;
    for (const std::string& a : banned)
      EXPECT_NE(history.find("\"address\":\"" + a + "\""), std::string::npos) << a;
    EXPECT_EQ(d.manager->lift_all(), banned.size() - 1);
  }
  daemon d(dir, settings);
  const std::string text = run(console::history_command, dir, {});
  for (const std::string& a : banned)
    EXPECT_NE(text.find("  " + a + "  "), std::string::npos) << a;
  EXPECT_EQ(text.find("active"), std::string::npos) << text;
}

}  // namespace

namespace {

// 10^5 bans and their lifts, 10^4 at a time, through the real kernel set
// into a history of 1 MiB: the file never passes its cap and the newest bans
// are all kept.
TEST(ConsoleSandbox, HistoryStaysWithinItsBoundUnderAHundredThousandBans) {
  if (std::getenv("FENDRIX_SANDBOX") == nullptr) GTEST_SKIP() << "runs only in scripts/sandbox";
  harness::temp_dir dir;
  console::console_settings settings;
  settings.history_max_megabytes = 1;
  daemon d(dir, settings);
  constexpr int count = 100000;
  std::vector<velkor::ban_request> requests;
  for (int i = 0; i < count; ++i)
    requests.push_back({"10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                            "." + std::to_string(i & 255),
                        600, "manual"});
  const auto before = std::chrono::steady_clock::now();
  std::uintmax_t largest = 0;
  for (std::size_t at = 0; at < requests.size(); at += 10000) {
    const std::vector<velkor::ban_request> batch(requests.begin() + at,
                                                 requests.begin() + at + 10000);
    for (const velkor::ban_outcome& o : d.manager->ban(batch))
      ASSERT_TRUE(o.ok()) << o.message;
    largest = std::max(largest, d.session.history().file_bytes());
    EXPECT_EQ(d.manager->lift_all(), batch.size());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  std::cout << count << " bans and lifts in " << seconds << " s, the history "
            << d.session.history().size() << " bans in " << d.session.history().file_bytes()
            << " bytes\n";
  largest = std::max(largest, d.session.history().file_bytes());
  EXPECT_LE(largest, 1u << 20);
  const auto kept = d.session.history().records();
  ASSERT_GT(kept.size(), 1000u);
  EXPECT_EQ(kept.back().address, "10.1.134.159");
  for (const console::ban_record& r : kept)
    EXPECT_FALSE(r.active()) << r.address;
  std::vector<console::ban_record> on_disk;
  std::string error;
  ASSERT_TRUE(console::read_history(dir / "history", on_disk, error)) << error;
  EXPECT_EQ(on_disk.size(), kept.size());
}

}  // namespace
