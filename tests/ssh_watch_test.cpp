// ssh_watch: its command line and the outputs of the binary that touch no
// firewall (--help, --dry-run, --list, usage errors, a run on an empty log),
// and, in-process with the fake firewall, the units that ban: the watcher,
// the control socket, the followed file.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ban_list.h"
#include "control.h"
#include "exec.h"
#include "harness.h"
#include "options.h"
#include "source.h"
#include "watch.h"

namespace {

using strings = std::vector<std::string>;

struct tool_run {
  int status = -1;
  std::string out, err;
};

// Starts the built ssh_watch with `args`, its standard input from `input`
// (a file, or /dev/null), its outputs into files of `dir`, in UTC.
pid_t start_tool(const strings& args, const harness::temp_dir& dir,
                 const std::string& input = "/dev/null") {
  const std::string out = dir / "tool.out", err = dir / "tool.err";
  const pid_t pid = fork();
  if (pid == 0) {
    const int in_fd = open(input.c_str(), O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(126);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    setenv("TZ", "UTC", 1);
    unsetenv("SSH_CLIENT");
    std::vector<char*> argv{const_cast<char*>(SSH_WATCH)};
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(SSH_WATCH, argv.data());
    _exit(127);
  }
  return pid;
}

tool_run finish_tool(pid_t pid, const harness::temp_dir& dir) {
  tool_run run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = harness::read_file(dir / "tool.out");
  run.err = harness::read_file(dir / "tool.err");
  return run;
}

tool_run run_tool(const strings& args, const std::string& input = "/dev/null") {
  harness::temp_dir dir;
  return finish_tool(start_tool(args, dir, input), dir);
}

bool wait_until_exists(const std::string& path) {
  for (int i = 0; i < 500 && !harness::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return harness::exists(path);
}

struct usage_case {
  strings args;
  int status;
  std::string message;  // what standard error starts with
};

TEST(SshWatchOptions, NamesTheBadArgumentAndExitsTwoOnUsageErrors) {
  const usage_case cases[] = {
      {{"--bogus"}, 2, "ssh_watch: unknown option '--bogus'\nTry 'ssh_watch --help'.\n"},
      {{"-v"}, 2, "ssh_watch: unknown option '-v'\n"},
      {{"--ban-minutes"}, 2, "ssh_watch: --ban-minutes: needs a value\n"},
      {{"--ban-minutes", "0"},
       2,
       "ssh_watch: --ban-minutes: '0' is not a whole number from 1 to 1000000\n"},
      {{"--fail-minutes=1000001"}, 2, "ssh_watch: --fail-minutes: '1000001' is not a whole"},
      {{"--fail-limit", "1"}, 2, "ssh_watch: --fail-limit: '1' is not a whole number from 2"},
      {{"--fail-limit", "-3"}, 2, "ssh_watch: --fail-limit: '-3' is not a whole number"},
      {{"--mode", "loud"}, 2, "ssh_watch: --mode: 'loud' is neither normal nor aggressive\n"},
      {{"--white-list", "192.0.2.0/33"},
       2,
       "ssh_watch: --white-list: '192.0.2.0/33' is not an address or network\n"},
      {{"--white-list", "host.example"}, 2, "ssh_watch: --white-list: 'host.example' is not"},
      {{"192.0.2.1", "2001:db8::/129"}, 2, "ssh_watch: '2001:db8::/129' is not an address or"},
      {{"--db", ""}, 2, "ssh_watch: --db: the file name is empty\n"},
      {{"--from-start"}, 2, "ssh_watch: --from-start: needs --log FILE\n"},
      {{"--unban", "192.0.2.0/24"}, 2, "ssh_watch: --unban: '192.0.2.0/24' is not an address\n"},
      {{"--list", "--dry-run"}, 2, "ssh_watch: --dry-run: only one of --dry-run, --list"},
      {{"--dry-run", "--log", "-"}, 2, "ssh_watch: --log: --dry-run reads FILE or standard input"},
      {{"--help=yes"}, 2, "ssh_watch: --help: takes no value\n"},
      {{"--dry-run", "/nonexistent/auth.log"},
       1,
       "ssh_watch: /nonexistent/auth.log: No such file or directory\n"},
      {{"--log", "/nonexistent/auth.log", "--db", "/nonexistent/x/bans.db"},
       1,
       "ssh_watch: /nonexistent/x: No such file or directory\n"},
  };
  for (const usage_case& c : cases) {
    const tool_run run = run_tool(c.args);
    std::string args;
    for (const std::string& arg : c.args)
      args += " '" + arg + "'";
    EXPECT_EQ(run.status, c.status) << args;
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << args << "\n" << run.err;
    EXPECT_EQ(run.out, "") << args;
  }
}

TEST(SshWatchOptions, ReadsGoodArgumentsInEitherSpelling) {
  const ssh_watch::parse_result r = ssh_watch::parse_options(
      {"--ban-minutes=90", "--fail-minutes", "20", "--fail-limit", "3", "--db", "x.db",
       "--white-list", "198.51.100.0/24", "2001:db8::/32", "--mode=aggressive", "--log", "a.log",
       "--from-start", "::ffff:192.0.2.9"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.opts.what, ssh_watch::action::watch);
  EXPECT_EQ(r.opts.ban_minutes, 90u);
  EXPECT_EQ(r.opts.fail_minutes, 20u);
  EXPECT_EQ(r.opts.fail_limit, 3u);
  EXPECT_EQ(r.opts.db, "x.db");
  EXPECT_EQ(r.opts.white_list, (strings{"198.51.100.0/24", "2001:db8::/32", "::ffff:192.0.2.9"}));
  EXPECT_EQ(r.opts.mode, ssh_log::mode::aggressive);
  EXPECT_EQ(r.opts.log, "a.log");
  EXPECT_TRUE(r.opts.from_start);

  const ssh_watch::options defaults = ssh_watch::parse_options({}).opts;
  EXPECT_EQ(defaults.db, "/var/lib/ssh_watch/bans.db");
  EXPECT_EQ(defaults.log, "journal");
  EXPECT_EQ(defaults.mode, ssh_log::mode::normal);
  EXPECT_EQ(defaults.ban_minutes * 100 + defaults.fail_minutes * 10 + defaults.fail_limit, 6105u);

  EXPECT_EQ(ssh_watch::parse_options({"--dry-run"}).opts.dry_run_file, "-");
  EXPECT_EQ(ssh_watch::parse_options({"--dry-run", "-", "192.0.2.1"}).opts.dry_run_file, "-");
  EXPECT_EQ(ssh_watch::parse_options({"--dry-run", "auth.log"}).opts.dry_run_file, "auth.log");
  EXPECT_EQ(ssh_watch::parse_options({"--unban", "::ffff:192.0.2.9"}).opts.unban_address,
            "192.0.2.9");
}

TEST(SshWatchOptions, HelpDescribesEveryOption) {
  const tool_run run = run_tool({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, ssh_watch::help_text());
  for (const char* option :
       {"--ban-minutes", "--fail-minutes", "--fail-limit", "--db", "--white-list", "--mode",
        "--log", "--from-start", "--dry-run", "--list", "--unban", "--help"}) {
    EXPECT_NE(run.out.find("\n  " + std::string(option) + " "), std::string::npos) << option;
  }
}

TEST(SshWatchNetwork, MatchesAddressesInsideItsPrefixOnly) {
  const auto in = [](const std::string& net, const std::string& ip) {
    const std::optional<ssh_watch::network> n = ssh_watch::parse_network(net);
    return n && n->contains(ip);
  };
  EXPECT_TRUE(in("127.0.0.0/8", "127.1.2.3"));
  EXPECT_FALSE(in("127.0.0.0/8", "128.0.0.1"));
  EXPECT_TRUE(in("198.51.100.0/23", "198.51.101.255"));
  EXPECT_FALSE(in("198.51.100.0/23", "198.51.102.0"));
  EXPECT_TRUE(in("0.0.0.0/0", "203.0.113.1"));
  EXPECT_FALSE(in("0.0.0.0/0", "2001:db8::1"));
  EXPECT_TRUE(in("2001:db8::/32", "2001:db8:ffff::1"));
  EXPECT_FALSE(in("2001:db8::/33", "2001:db8:8000::1"));
  EXPECT_TRUE(in("::ffff:192.0.2.0/120", "192.0.2.77"));
  EXPECT_TRUE(in("192.0.2.7", "::ffff:192.0.2.7"));
  EXPECT_FALSE(in("192.0.2.7", "192.0.2.8"));
  for (const char* bad : {"", "/8", "192.0.2.0/", "192.0.2.0/08", "192.0.2.0/+8",
                          "::ffff:1.2.3.4/95", "1.2.3.4/8/8", "fe80::1%eth0"}) {
    EXPECT_FALSE(ssh_watch::parse_network(bad)) << bad;
  }
}

// Each evidence line once, tab-separated, then what would be banned; the
// white-listed address and the address an attacker wrote into a user name
// never appear among the bans.
TEST(SshWatchDryRun, PrintsEachEvidenceLineAndTheAddressesItWouldBan) {
  const tool_run normal = run_tool({"--dry-run", SSH_WATCH_AUTH_LOG, "192.0.2.10"});
  EXPECT_EQ(normal.status, 0) << normal.err;
  EXPECT_EQ(normal.err, "");
  std::istringstream lines(normal.out);
  strings bans;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("would ban ", 0) == 0) {
      bans.push_back(line.substr(10));
      continue;
    }
    std::istringstream fields(line);
    std::string number, address, form, count;
    std::getline(fields, number, '\t');
    std::getline(fields, address, '\t');
    std::getline(fields, form, '\t');
    std::getline(fields, count);
    EXPECT_GT(std::atoi(number.c_str()), 0) << line;
    EXPECT_NE(address.find_first_of(".:"), std::string::npos) << line;
    EXPECT_NE(address, "198.51.100.1") << "an address from a user name: " << line;
    EXPECT_FALSE(form.empty()) << line;
    EXPECT_TRUE(count == "new" || count == "same") << line;
    EXPECT_TRUE(bans.empty()) << "bans come last: " << line;
  }
  EXPECT_EQ(bans, strings{"203.0.113.5"});
  EXPECT_EQ(normal.out.find("\n13\t"), std::string::npos) << "a closed connection is a probe";

  const tool_run aggressive =
      run_tool({"--mode", "aggressive", "--dry-run", "-", "192.0.2.10"}, SSH_WATCH_AUTH_LOG);
  EXPECT_EQ(aggressive.status, 0) << aggressive.err;
  EXPECT_NE(aggressive.out.find("\n13\t203.0.113.5\t"), std::string::npos) << aggressive.out;

  const tool_run unlisted = run_tool({"--dry-run", SSH_WATCH_AUTH_LOG});
  EXPECT_NE(unlisted.out.find("would ban 192.0.2.10\n"), std::string::npos) << unlisted.out;
}

TEST(SshWatchList, PrintsTheBansOfTheFileAndNamesTheLinesItCannotRead) {
  harness::temp_dir dir;
  const std::string db = dir / "bans.db";
  harness::write_file(db, "203.0.113.5-1700000000\nnonsense\n2001:db8::7-1700003600\n-5\n");
  const tool_run run = run_tool({"--list", "--db", db, "--ban-minutes", "30"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "203.0.113.5\t2023-11-14 22:13:20\t2023-11-14 22:43:20\n"
            "2001:db8::7\t2023-11-14 23:13:20\t2023-11-14 23:43:20\n");
  EXPECT_EQ(run.err, "ssh_watch: " + db + ":2: not a ban, left out\nssh_watch: " + db +
                         ":4: not a ban, left out\n");

  EXPECT_EQ(run_tool({"--list", "--db", dir / "none.db"}).out, "") << "no file, no bans";
  const tool_run directory = run_tool({"--list", "--db", dir.path()});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.err, "ssh_watch: " + dir.path() + ": not a regular file\n");
}

// A run on an empty file: no ban can happen, so the real firewall is never
// asked for anything. The running tool answers --list and --unban, stops on
// SIGTERM with status 0 and removes its socket.
TEST(SshWatchRun, ServesItsSocketWhileRunningAndStopsOnSigterm) {
  harness::temp_dir dir;
  const std::string db = dir / "state/bans.db";
  harness::write_file(dir / "auth.log", "");
  harness::temp_dir output;
  const pid_t tool = start_tool({"--log", dir / "auth.log", "--db", db}, output);
  ASSERT_TRUE(wait_until_exists(db + ".sock"));
  struct stat status {};
  ASSERT_EQ(stat((db + ".sock").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  const tool_run unban = run_tool({"--unban", "203.0.113.9", "--db", db});
  EXPECT_EQ(unban.status, 1);
  EXPECT_EQ(unban.out, "not banned 203.0.113.9\n");
  const tool_run list = run_tool({"--list", "--db", db});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "");

  kill(tool, SIGTERM);
  const tool_run run = finish_tool(tool, output);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(harness::exists(db + ".sock"));

  const tool_run stopped = run_tool({"--unban", "203.0.113.9", "--db", db});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.out, "not banned 203.0.113.9\n") << "lifted directly when no tool runs";
}

TEST(SshWatchRun, RefusesABanListItCannotReadNamingItsLine) {
  harness::temp_dir dir;
  harness::write_file(dir / "auth.log", "");
  harness::write_file(dir / "bans.db", "203.0.113.5-1700000000\n203.0.113.6-soon\n");
  const tool_run run = run_tool({"--log", dir / "auth.log", "--db", dir / "bans.db"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ssh_watch: " + dir / "bans.db" +
                         ":2: not a ban (ADDRESS-SECONDS); correct or remove the line\n");
}

class SshWatchUnits : public harness::fixture {
 protected:
  SshWatchUnits() {
    unsetenv("SSH_CLIENT");
    harness::write_file(conntrack, "#!/bin/sh\necho \"$*\" >> '" + dir / "conntrack.log" +
                                       "'\necho '0 flow entries have been deleted.' >&2\nexit 1\n");
    chmod(conntrack.c_str(), 0755);
  }

  static ssh_watch::log_entry journal(const std::string& message, long pid, time_t when) {
    return {message, true, pid, when};
  }

  const std::string conntrack = dir / "conntrack";
};

TEST_F(SshWatchUnits, BansAtTheLimitAndEndsTheAddresssConnections) {
  auto manager = make(60, 10, 3);
  std::ostringstream out;
  ssh_watch::watcher w(*manager, ssh_log::mode::normal, 10, conntrack, out);
  const time_t now = vclock::now();
  for (long pid = 100; pid < 103; ++pid) {
    w.handle(journal("Failed password for root from 203.0.113.5 port 4000 ssh2", pid, now), now);
  }
  EXPECT_EQ(out.str(), "banned 203.0.113.5\n");
  EXPECT_EQ(firewall.ufw_calls(), strings{"prepend deny from 203.0.113.5 to any comment fendrix"});
  EXPECT_EQ(harness::read_file(dir / "conntrack.log"), "-D -s 203.0.113.5\n");

  w.handle(journal("Failed password for root from 203.0.113.5 port 4001 ssh2", 103, now), now);
  EXPECT_EQ(firewall.ufw_calls().size(), 1u) << "a banned address is not counted again";
}

TEST_F(SshWatchUnits, SaysWhenTheFirewallDidNotTakeTheBan) {
  firewall.answer("prepend", "ERROR: Could not update running firewall\n");
  auto manager = make(60, 10, 2);
  std::ostringstream out;
  ssh_watch::watcher w(*manager, ssh_log::mode::normal, 10, conntrack, out);
  const time_t now = vclock::now();
  w.handle(journal("Failed password for root from 203.0.113.6 port 1 ssh2", 1, now), now);
  w.handle(journal("Failed password for root from 203.0.113.6 port 2 ssh2", 2, now), now);
  EXPECT_EQ(out.str(), "not banned 203.0.113.6: the firewall did not take the rule\n");
  EXPECT_FALSE(harness::exists(dir / "conntrack.log"));
}

TEST_F(SshWatchUnits, LinesOlderThanTheWindowCountForNothing) {
  auto manager = make(60, 10, 2);
  std::ostringstream out;
  ssh_watch::watcher w(*manager, ssh_log::mode::normal, 10, conntrack, out);
  const time_t now = vclock::now();
  for (long pid = 1; pid < 6; ++pid) {
    w.handle(journal("Failed password for root from 203.0.113.7 port 1 ssh2", pid, now - 601), now);
  }
  w.handle(journal("Failed password for root from 203.0.113.7 port 1 ssh2", 6, now - 600), now);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(firewall.ufw_calls().empty());
  w.handle(journal("Failed password for root from 203.0.113.7 port 1 ssh2", 7, now), now);
  EXPECT_EQ(out.str(), "banned 203.0.113.7\n");
}

TEST_F(SshWatchUnits, WhiteListsLoopbackAndSshClientAndLiftsTheirLoadedBans) {
  const time_t now = vclock::now();
  harness::write_file(
      db, "198.51.100.7-" + std::to_string(now) + "\n203.0.113.8-" + std::to_string(now) + "\n");
  setenv("SSH_CLIENT", "198.51.100.7 50022 22", 1);
  ssh_watch::options opts;
  opts.white_list = {"2001:db8::/32"};
  std::ostringstream out;
  const strings list = ssh_watch::white_list_of(opts, out);
  unsetenv("SSH_CLIENT");
  EXPECT_EQ(list, (strings{"127.0.0.0/8", "::1", "2001:db8::/32", "198.51.100.7"}));
  EXPECT_EQ(out.str(), "white-listed 198.51.100.7 (from SSH_CLIENT)\n");

  auto manager = make(60, 10, 2);
  manager->add_white_list(list);
  ssh_watch::lift_white_listed(*manager, out);
  EXPECT_EQ(out.str(),
            "white-listed 198.51.100.7 (from SSH_CLIENT)\nlifted 198.51.100.7 (white-listed)\n");
  EXPECT_EQ(firewall.ufw_calls(), strings{"delete deny from 198.51.100.7 to any comment fendrix"});
  EXPECT_TRUE(manager->is_banned("203.0.113.8"));

  ssh_watch::watcher w(*manager, ssh_log::mode::normal, 10, conntrack, out);
  for (long pid = 1; pid < 4; ++pid) {
    w.handle(journal("Failed password for root from 127.0.0.1 port 1 ssh2", pid, now), now);
    w.handle(journal("Failed password for root from ::1 port 1 ssh2", pid + 10, now), now);
  }
  EXPECT_EQ(firewall.ufw_calls().size(), 1u) << "loopback is never banned";
}

TEST_F(SshWatchUnits, TheControlSocketListsAndLiftsForItsOwnAccount) {
  auto manager = make(60, 10, 2);
  ASSERT_TRUE(manager->ban("203.0.113.9"));
  const std::string socket = db + ".sock";
  ssh_watch::control_server control(socket, *manager, 60);
  ASSERT_EQ(control.error(), "");

  std::string answer;
  ASSERT_EQ(ssh_watch::ask(socket, "list", answer), ssh_watch::ask_result::answered);
  EXPECT_EQ(answer, ssh_watch::format_bans(manager->bans(), 60));
  EXPECT_EQ(answer.rfind("203.0.113.9\t", 0), 0u);

  // The binary as a client: the ban is lifted by this process's manager.
  const tool_run lifted = run_tool({"--unban", "203.0.113.9", "--db", db});
  EXPECT_EQ(lifted.status, 0) << lifted.err;
  EXPECT_EQ(lifted.out, "lifted 203.0.113.9\n");
  EXPECT_FALSE(manager->is_banned("203.0.113.9"));
  EXPECT_EQ(firewall.ufw_calls().back(), "delete deny from 203.0.113.9 to any comment fendrix");

  ASSERT_EQ(ssh_watch::ask(socket, "unban 203.0.113.9", answer), ssh_watch::ask_result::answered);
  EXPECT_EQ(answer, "not banned 203.0.113.9\n");
  ASSERT_EQ(ssh_watch::ask(socket, "reboot", answer), ssh_watch::ask_result::answered);
  EXPECT_EQ(answer, "unknown request\n");
  EXPECT_EQ(ssh_watch::ask(dir / "none.sock", "list", answer), ssh_watch::ask_result::no_server);
}

// The main loop on a followed file that is rotated between two failures.
TEST_F(SshWatchUnits, TheLoopBansFromAFileRotatedUnderIt) {
  auto manager = make(60, 10, 3);
  const std::string log = dir / "auth.log";
  harness::write_file(log, "");
  const std::unique_ptr<ssh_watch::log_source> source =
      ssh_watch::open_followed_file(log, false, 5);
  ASSERT_EQ(source->error(), "");
  std::ostringstream out, err;
  ssh_watch::watcher w(*manager, ssh_log::mode::normal, 10, conntrack, out);
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  int status = -1;
  std::thread loop([&] { status = ssh_watch::run(*source, w, stop[0], err); });

  const time_t now = vclock::now();
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S+00:00", std::gmtime(&now));
  const auto failure = [&](int pid) {
    return std::string(stamp) + " gate sshd[" + std::to_string(pid) +
           "]: Failed password for root from 203.0.113.5 port 4000 ssh2\n";
  };
  std::ofstream(log, std::ios::app) << failure(100) << failure(101);
  ASSERT_EQ(rename(log.c_str(), (dir / "auth.log.1").c_str()), 0);
  std::ofstream(log, std::ios::app) << failure(102);
  firewall.wait_for_calls(1);
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  loop.join();
  close(stop[0]);
  close(stop[1]);
  EXPECT_EQ(status, 0) << err.str();
  EXPECT_EQ(out.str(), "banned 203.0.113.5\n");
  EXPECT_EQ(firewall.ufw_calls(), strings{"prepend deny from 203.0.113.5 to any comment fendrix"});
}

// The followed file, read line by line: each step's lines are written before
// next() is asked, so no call waits.
class SshWatchFollow : public testing::Test {
 protected:
  void append(const std::string& text) { std::ofstream(path, std::ios::app) << text; }
  std::string next() {
    ssh_watch::log_entry entry;
    EXPECT_EQ(source->next(entry, -1), ssh_watch::next_result::entry) << source->error();
    return entry.text;
  }
  void open(bool from_start) {
    source = ssh_watch::open_followed_file(path, from_start, 5);
    ASSERT_EQ(source->error(), "");
  }

  harness::temp_dir dir;
  const std::string path = dir / "auth.log";
  std::unique_ptr<ssh_watch::log_source> source;
};

TEST_F(SshWatchFollow, StartsAtTheEndOrOnRequestAtTheStart) {
  append("old\n");
  open(false);
  append("new\n");
  EXPECT_EQ(next(), "new");
  open(true);
  EXPECT_EQ(next(), "old");
  EXPECT_EQ(next(), "new");
}

TEST_F(SshWatchFollow, FollowsRenameCopyTruncateAndARecreatedFile) {
  harness::write_file(path, "");
  open(false);
  append("one\ntw");
  EXPECT_EQ(next(), "one");
  // Renamed: what the old file still gets before the new one appears is read.
  ASSERT_EQ(rename(path.c_str(), (dir / "auth.log.1").c_str()), 0);
  std::ofstream(dir / "auth.log.1", std::ios::app) << "o";
  append("three\n");
  EXPECT_EQ(next(), "two");
  EXPECT_EQ(next(), "three");
  // Copied and truncated in place.
  append("four, a long line that the truncated file's new content is shorter than\n");
  EXPECT_EQ(next(), "four, a long line that the truncated file's new content is shorter than");
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  append("five\n");
  EXPECT_EQ(next(), "five");
  // Removed and created again.
  ASSERT_EQ(unlink(path.c_str()), 0);
  append("six\n");
  EXPECT_EQ(next(), "six");
}

TEST_F(SshWatchFollow, WaitsUntilStoppedAndRefusesAMissingFile) {
  harness::write_file(path, "");
  open(false);
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(write(stop[1], "x", 1), 1);
  });
  ssh_watch::log_entry entry;
  EXPECT_EQ(source->next(entry, stop[0]), ssh_watch::next_result::stopped);
  stopper.join();
  close(stop[0]);
  close(stop[1]);

  EXPECT_EQ(ssh_watch::open_followed_file(dir / "none.log", false)->error(),
            dir / "none.log" + ": No such file or directory");
  EXPECT_EQ(ssh_watch::open_followed_file(dir.path(), false)->error(),
            dir.path() + ": not a regular file");
}

TEST(SshWatchJournal, SaysSoWhenThereIsNoJournal) {
  if (access("/run/systemd/journal/socket", F_OK) == 0) {
    GTEST_SKIP() << "journald runs here: reading it needs sshd's own entries";
  }
  harness::temp_dir dir;
  const std::string error = ssh_watch::open_journal(dir / "bans.db.cursor")->error();
  EXPECT_EQ(error.rfind("the systemd journal is not running", 0), 0u) << error;
  const tool_run run = run_tool({"--db", dir / "bans.db"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ssh_watch: " + error + "\n");
}

// Journal files made by systemd-journal-remote from entries in journald's
// export format, so the fields that journald itself sets can be chosen.
class SshWatchJournalFiles : public testing::Test {
 protected:
  void SetUp() override {
    if (access(journal_remote, X_OK) != 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "missing " << journal_remote;
      GTEST_SKIP() << "missing " << journal_remote << " (Debian package systemd-journal-remote)";
    }
  }

  // Writes entries "UNIT COMM PID MESSAGE" one second apart into journal file `name`.
  void write_journal(const std::string& name, const strings& entries) {
    std::string text;
    for (const std::string& entry : entries) {
      std::istringstream words(entry);
      std::string unit, comm, pid;
      words >> unit >> comm >> pid;
      std::string message;
      std::getline(words >> std::ws, message);
      ++second;
      text += "__REALTIME_TIMESTAMP=" + std::to_string(second) +
              "000000\n__MONOTONIC_TIMESTAMP=" + std::to_string(second) +
              "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n" + "_SYSTEMD_UNIT=" + unit +
              "\n_COMM=" + comm + "\n_PID=" + pid + "\nSYSLOG_IDENTIFIER=sshd\nMESSAGE=" + message +
              "\n\n";
    }
    harness::write_file(dir / "in.export", text);
    ASSERT_EQ(velkor::exec(std::string(journal_remote) + " --output='" + (journals + "/" + name) +
                           "' '" + (dir / "in.export") + "' 2>/dev/null; echo $?"),
              "0\n");
  }

  // What one source opened on the journal files reads: "PID WHEN MESSAGE" each.
  strings read_all() {
    auto source = ssh_watch::open_journal(dir / "bans.db.cursor", journals);
    EXPECT_EQ(source->error(), "");
    // A stop ends next() before any entry still queued: it comes once the few
    // entries of the files have long been read.
    int stop[2];
    EXPECT_EQ(pipe(stop), 0);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(write(stop[1], "x", 1), 1);
    });
    strings read;
    ssh_watch::log_entry entry;
    while (source->next(entry, stop[0]) == ssh_watch::next_result::entry) {
      EXPECT_TRUE(entry.from_journal);
      read.push_back(std::to_string(entry.pid) + " " + std::to_string(entry.when) + " " +
                     entry.text);
    }
    stopper.join();
    close(stop[0]);
    close(stop[1]);
    return read;
  }

  static constexpr const char* journal_remote = "/lib/systemd/systemd-journal-remote";
  harness::temp_dir dir;
  const std::string journals = dir / "journal";
  long second = 1700000000;
};

// Whatever a client names itself, only sshd's own process in sshd's unit counts.
TEST_F(SshWatchJournalFiles, ReadsSshdsEntriesAloneAndGoesOnAfterItsCursor) {
  ASSERT_EQ(mkdir(journals.c_str(), 0700), 0);
  const strings entries{
      "ssh.service sshd 101 Failed password for root from 192.0.2.1",
      "user@1000.service logger 102 forged by logger -t sshd",
      "user@1000.service sshd 103 a user's own sshd",
      "ssh.service bash 104 a shell in sshd's unit",
      "sshd.service sshd-session 105 Invalid user x from 192.0.2.2",
  };
  write_journal("first.journal", entries);
  EXPECT_EQ(read_all(), (strings{"101 1700000001 Failed password for root from 192.0.2.1",
                                 "105 1700000005 Invalid user x from 192.0.2.2"}));
  write_journal("second.journal", {"ssh.service sshd 106 Invalid user y from 192.0.2.3"});
  EXPECT_EQ(read_all(), strings{"106 1700000006 Invalid user y from 192.0.2.3"});
  EXPECT_EQ(read_all(), strings{});
}

TEST(SshWatchService, PassesSystemdAnalyzeVerify) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) {
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
      FAIL() << "systemd-analyze is missing (Debian package systemd)";
    }
    GTEST_SKIP() << "systemd-analyze is missing (Debian package systemd)";
  }
  // The unit as installed, pointed at the built binary: verify checks that
  // ExecStart's program exists.
  std::string unit = harness::read_file(SSH_WATCH_SERVICE);
  const std::string installed = SSH_WATCH_INSTALLED;
  const std::size_t at = unit.find("ExecStart=" + installed + " ");
  ASSERT_NE(at, std::string::npos) << unit;
  unit.replace(at + 10, installed.size(), SSH_WATCH);
  for (const char* setting : {"After=network.target ufw.service nftables.service",
                              "Restart=on-failure", "RestartPreventExitStatus=2",
                              "ExecReload=/bin/kill -HUP $MAINPID", "StateDirectory=ssh_watch"}) {
    EXPECT_NE(unit.find(std::string("\n") + setting + "\n"), std::string::npos) << setting;
  }
  // A network namespace of its own would put every ban into an empty firewall.
  EXPECT_EQ(unit.find("PrivateNetwork"), std::string::npos);
  harness::temp_dir dir;
  harness::write_file(dir / "ssh_watch.service", unit);
  const std::string output = velkor::exec("systemd-analyze verify --man=no '" +
                                          dir / "ssh_watch.service" + "' 2>&1; echo status $?");
  EXPECT_EQ(output, "status 0\n");
}

}  // namespace
