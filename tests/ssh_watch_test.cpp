// ssh_watch: its command line and the outputs of the binary that touch no
// firewall (--help, --dry-run, --list, usage errors, a run on an empty log),
// and, in-process with the fake firewall, the units that ban: the watcher,
// the control socket, the followed file.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ban_list.h"
#include "control.h"
#include "exec.h"
#include "harness.h"
#include "message.h"
#include "options.h"
#include "say.h"
#include "source.h"
#include "velkor/version.h"
#include "watch.h"

namespace {

using strings = std::vector<std::string>;

// What one run of the tool left behind. The status is the exit code, or 128 plus the signal number
// when a signal ended the process, and it stays -1 until finish_tool fills it in.
struct tool_run {
  int status = -1;
  std::string out, err;
};

// Starts the built ssh_watch with `args`, its standard input from `input`
// (a file, or /dev/null), its outputs into files of `dir`, in UTC. With a
// `cwd`, starts there the test build that bans through the fake firewall in
// cwd/fake.
pid_t start_tool(const strings& args, const harness::temp_dir& dir,
                 const std::string& input = "/dev/null", const std::string& cwd = "") {
  // finish_tool reads these same two names from the same directory, and each start truncates them.
  // Two tools that run at the same time therefore need a directory each, or the later one wipes
  // the output of the earlier.
  const std::string out = dir / "tool.out", err = dir / "tool.err";
  const char* const program = cwd.empty() ? SSH_WATCH : SSH_WATCH_FAKE;
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leaves through _exit, not exit, so that it neither flushes the stdio buffers it
    // copied from the test program nor runs that program's exit handlers. 126 means the set-up
    // failed and 127, further down, that execv did, so neither is taken for one of the tool's own
    // codes 0, 1 and 2.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // The files are opened after the change of directory, so a relative name is looked up in `cwd`
    // when one is given.
    const int in_fd = open(input.c_str(), O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(126);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // --list prints calendar times, and the tests compare them as fixed text: 1700000000 has to
    // come out as 2023-11-14 22:13:20 whatever the time zone of the machine.
    setenv("TZ", "UTC", 1);
    // The address in SSH_CLIENT joins the white list, so a test run over ssh would otherwise start
    // with one entry more than the counts the tests expect. INVOCATION_ID is what systemd sets for
    // the processes of a unit.
    unsetenv("SSH_CLIENT");
    unsetenv("INVOCATION_ID");
    // execv wants pointers to non-const characters but does not write through them, so the casts
    // change nothing. The pointers lead into `args`, which lives until the exec, and the list has
    // to end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for the process first and reads the files second, so that the output is complete. The wait
// has no time limit: a tool that runs as a service must have been told to stop before this is
// called.
tool_run finish_tool(pid_t pid, const harness::temp_dir& dir) {
  tool_run run;
  int status = 0;
  waitpid(pid, &status, 0);
  // A tool that died of a signal gets a status no test expects: SIGKILL is 9, so it gives 137.
  // Without this, a crash could pass for an exit code.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = harness::read_file(dir / "tool.out");
  run.err = harness::read_file(dir / "tool.err");
  return run;
}

// One complete run of the real build, with no `cwd` and so no fake firewall. The directory for the
// outputs lives until finish_tool has read them and is gone when the result is returned.
tool_run run_tool(const strings& args, const std::string& input = "/dev/null") {
  harness::temp_dir dir;
  return finish_tool(start_tool(args, dir, input), dir);
}

// Waits up to five seconds for `done`.
bool eventually(const std::function<bool()>& done) {
  // 500 rounds of 10 ms make the five seconds, plus whatever `done` itself takes, which counts
  // when it runs a whole command. After the loop `done` is called once more for the result, so a
  // condition must stay true once it holds: one that is true only for a moment could still give
  // false.
  for (int i = 0; i < 500 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A loop control that stops the loop once stop_now() was called.
class pipe_control : public ssh_watch::loop_control {
 public:
  // The pipe is what wakes a loop that is blocked waiting for input; a flag alone would be noticed
  // only when the next line arrived.
  pipe_control() { EXPECT_EQ(pipe(fds_), 0); }
  ~pipe_control() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  int wake_fd() const override { return fds_[0]; }
  bool stop() override { return stopped_; }
  // The flag is set before the byte is written, so a loop woken by the byte already finds stop()
  // true. In the other order it could wake, see no stop and go back to waiting. Nothing in this
  // class reads the byte back.
  void stop_now() {
    stopped_ = true;
    EXPECT_EQ(write(fds_[1], "x", 1), 1);
  }

 private:
  int fds_[2] = {-1, -1};
  // Atomic because the test's thread sets it while the thread that runs the loop reads it.
  std::atomic<bool> stopped_{false};
};

// One command line and how the tool must answer it. The message is compared as a prefix, so a case
// may break off where the rest of the text adds nothing.
struct usage_case {
  strings args;
  int status;
  std::string message;  // what standard error starts with
};

// Each case is a run of the built program, so the exit code and the split between the two outputs
// are tested along with the parser. Arguments that are wrong in themselves give 2; good arguments
// that meet a missing file or directory give 1.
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
      {{"--ban", "2001:db8::/64"}, 2, "ssh_watch: --ban: '2001:db8::/64' is not an address\n"},
      {{"--ban"}, 2, "ssh_watch: --ban: needs a value\n"},
      {{"--list", "--dry-run"},
       2,
       "ssh_watch: --dry-run: only one of --dry-run, --check, --list, --stats"},
      {{"--stats", "--unban-all"}, 2, "ssh_watch: --unban-all: only one of"},
      {{"--version", "--help"}, 2, "ssh_watch: --help: only one of"},
      {{"--json"}, 2, "ssh_watch: --json: only with --list\n"},
      {{"--minutes", "5", "--unban", "192.0.2.1"}, 2, "ssh_watch: --minutes: only with --ban\n"},
      {{"--ban", "192.0.2.1", "--minutes", "0"}, 2, "ssh_watch: --minutes: '0' is not a whole"},
      {{"--firewall", "iptables"}, 2, "ssh_watch: --firewall: 'iptables' is neither ufw nor"},
      {{"--ipv6-prefix", "0"},
       2,
       "ssh_watch: --ipv6-prefix: '0' is not a whole number from 1 to 128"},
      {{"--ipv6-prefix=129"}, 2, "ssh_watch: --ipv6-prefix: '129' is not a whole number"},
      {{"--ban-growth", "0.5"},
       2,
       "ssh_watch: --ban-growth: '0.5' is not a number from 1 to 100\n"},
      {{"--ban-growth", "1e3"}, 2, "ssh_watch: --ban-growth: '1e3' is not a number"},
      {{"--ban-growth", "2."}, 2, "ssh_watch: --ban-growth: '2.' is not a number"},
      {{"--max-ban-minutes", "30"},
       2,
       "ssh_watch: --max-ban-minutes: 30 is less than --ban-minutes 60\n"},
      {{"--white-list-file", ""}, 2, "ssh_watch: --white-list-file: the file name is empty\n"},
      {{"--metrics-file="}, 2, "ssh_watch: --metrics-file: the file name is empty\n"},
      {{"--version=1"}, 2, "ssh_watch: --version: takes no value\n"},
      {{"--dry-run", "--log", "-"}, 2, "ssh_watch: --log: --dry-run reads FILE or standard input"},
      {{"--help=yes"}, 2, "ssh_watch: --help: takes no value\n"},
      {{"--dry-run", "/nonexistent/auth.log"},
       1,
       "ssh_watch: /nonexistent/auth.log: No such file or directory\n"},
      {{"--log", "/nonexistent/auth.log", "--db", "/nonexistent/x/bans.db"},
       1,
       "ssh_watch: /nonexistent/x: No such file or directory\n"},
      // No state directory: an error naming it, never an empty answer.
      {{"--list", "--db", "/nonexistent/x.db"}, 1, "ssh_watch: /nonexistent: No such file or"},
      {{"--list", "--json", "--db", "/nonexistent/x.db"}, 1, "ssh_watch: /nonexistent: No such"},
      {{"--stats", "--db", "/nonexistent/x.db"}, 1, "ssh_watch: /nonexistent: No such file or"},
      {{"--ban", "192.0.2.1", "--db", "/nonexistent/x.db"}, 1, "ssh_watch: /nonexistent: No such"},
      {{"--unban", "192.0.2.1", "--db", "/nonexistent/x.db"}, 1, "ssh_watch: /nonexistent: No"},
      {{"--unban-all", "--db", "/nonexistent/x.db"}, 1, "ssh_watch: /nonexistent: No such file"},
  };
  for (const usage_case& c : cases) {
    const tool_run run = run_tool(c.args);
    std::string args;
    for (const std::string& arg : c.args)
      args += " '" + arg + "'";
    EXPECT_EQ(run.status, c.status) << args;
    // rfind with position 0 can match only at the very start, so this reads "starts with". A
    // warning printed ahead of the expected message would fail the case.
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << args << "\n" << run.err;
    EXPECT_EQ(run.out, "") << args;
  }
}

// Every fault of the configuration that a restart cannot mend exits 2, which
// the unit does not restart; --check finds the same faults without starting.
TEST(SshWatchOptions, ExitsTwoOnEveryConfigurationError) {
  // In the expected texts below, `/` binds tighter than `+`, so `dir / "none"` becomes a path
  // before it is joined with the words around it.
  harness::temp_dir dir;
  // The first line is good and the second is not, which is why the expected message names the file
  // with \":2:\".
  harness::write_file(dir / "white", "192.0.2.1\nnot-an-address\n");
  harness::write_file(dir / "key", "k\n");
  const std::string fleet = "nats://127.0.0.1:9";
  const std::string db = dir / "state/bans.db";
  const usage_case cases[] = {
      {{"--white-list-file", dir / "none"},
       2,
       "ssh_watch: --white-list-file " + dir / "none" + ": No such file or directory\n"},
      {{"--white-list-file", dir / "white"},
       2,
       "ssh_watch: --white-list-file " + dir / "white" + ":2: 'not-an-address' is not an"},
      {{"--fleet", fleet, "--fleet-id", "web 1"},
       2,
       "ssh_watch: --fleet-id: 'web 1' is not 1-64 characters of A-Z a-z 0-9 _ -\n"},
      {{"--fleet", fleet, "--fleet-id", std::string(65, 'a')}, 2, "ssh_watch: --fleet-id: 'aaa"},
      {{"--fleet", fleet, "--fleet-tls-ca", dir / "ca.pem"},
       2,
       "ssh_watch: --fleet-tls-ca " + dir / "ca.pem" + ": No such file or directory\n"},
      {{"--fleet", fleet, "--fleet-tls-cert", dir / "cert.pem", "--fleet-tls-key", dir / "key"},
       2,
       "ssh_watch: --fleet-tls-cert " + dir / "cert.pem" + ": No such file or directory\n"},
      {{"--fleet", fleet, "--fleet-tls-key", dir / "key"},
       2,
       "ssh_watch: --fleet-tls-cert and --fleet-tls-key: each needs the other\n"},
      {{"--fleet", fleet, "--fleet-creds", dir / "creds"},
       2,
       "ssh_watch: --fleet-creds " + dir / "creds"},
      {{"--unknown-variable-is-an-option"}, 2, "ssh_watch: unknown option"},
  };
  for (const usage_case& c : cases) {
    // Each case runs twice, as a start and as a mere check, and both must give the same code and
    // message. The plain start has to end by itself as well: finish_tool would wait for ever on a
    // tool that began to watch.
    for (const bool check : {false, true}) {
      strings args = c.args;
      // Every run is given a log and a ban list inside the temporary directory, so that no case
      // falls back on the journal or on the ban list under /var/lib.
      args.insert(args.end(), {"--log", dir / "auth.log", "--db", db});
      if (check) args.push_back("--check");
      const tool_run run = run_tool(args);
      std::string said;
      for (const std::string& arg : args)
        said += " '" + arg + "'";
      EXPECT_EQ(run.status, c.status) << said << "\n" << run.err;
      EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << said << "\n" << run.err;
      EXPECT_EQ(run.out, "") << said;
    }
  }
  // The ban list lies in a subdirectory that did not exist before. Had a run got as far as
  // preparing its state before it looked at its options, the directory would be there now.
  EXPECT_FALSE(harness::exists(dir / "state")) << "nothing is made before the check";
  // A log that is there but is no regular file to follow.
  const tool_run run = run_tool({"--log", dir.path(), "--db", db});
  // A directory in place of the log counts as a configuration error, status 2, while a log whose
  // own directory is missing gives 1 in the usage table above.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "ssh_watch: " + dir.path() + ": not a regular file\n");
}

// --check reads the options file a reload would read, and names each
// variable there that the tool never reads.
TEST(SshWatchOptions, CheckReadsTheOptionsFileAndNamesUnknownVariables) {
  // The four parts share one path and rewrite the file between runs: a misspelt variable, a bad
  // value, a file named by an option that is missing, and last an options file that is missing
  // itself.
  harness::temp_dir dir;
  const std::string file = dir / "ssh_watch";
  harness::write_file(file,
                      "# comment\nSSH_WATCH_OPTION=\"--fail-limit 3\"\nSSH_WATCH_OPTIONS=\"\"\n");
  tool_run run = run_tool({"--check", "--options-file", file});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "ssh_watch: warning: " + file +
                         ": unknown variable SSH_WATCH_OPTION (line 2), not read; the options go "
                         "in SSH_WATCH_OPTIONS\n");
  // A bad value found in the options file is reported with the path of that file in front, which
  // tells it from the same mistake on the command line: there the message goes straight on with
  // the option's name.
  harness::write_file(file, "SSH_WATCH_OPTIONS=\"--fail-limit 1\"\n");
  run = run_tool({"--check", "--options-file", file});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "ssh_watch: " + file + ": --fail-limit: '1' is not a whole number from 2 to " +
                         "1000000\n");
  // Here the options line itself is well formed and the fault lies in the file it names, so the
  // message starts with the option and not with the path of the options file.
  harness::write_file(file, "SSH_WATCH_OPTIONS=\"--white-list-file " + dir / "none" + "\"\n");
  run = run_tool({"--check", "--options-file", file});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err.rfind("ssh_watch: --white-list-file " + dir / "none" + ": No such file", 0), 0u)
      << run.err;
  run = run_tool({"--check", "--options-file", dir / "missing"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "ssh_watch: " + dir / "missing" + ": No such file or directory\n");
}

// Runs the parser in this process, so each field can be checked by itself. Both `--name=value` and
// `--name value` are used, and the plain words among the options must end up in the white list in
// the order given.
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
  // Three defaults in one number: 60 minutes of ban, 10 minutes of window and 5 failures give 60 *
  // 100 + 10 * 10 + 5 = 6105.
  EXPECT_EQ(defaults.ban_minutes * 100 + defaults.fail_minutes * 10 + defaults.fail_limit, 6105u);

  // The file after --dry-run may be left out, and then standard input is read, as with an explicit
  // \"-\". When a file is given, the words after it are white-list entries again.
  EXPECT_EQ(ssh_watch::parse_options({"--dry-run"}).opts.dry_run_file, "-");
  EXPECT_EQ(ssh_watch::parse_options({"--dry-run", "-", "192.0.2.1"}).opts.dry_run_file, "-");
  EXPECT_EQ(ssh_watch::parse_options({"--dry-run", "auth.log"}).opts.dry_run_file, "auth.log");
  // An address is normalised before it is used. An IPv4 address written in IPv6 form becomes plain
  // IPv4, and an IPv6 network is written in lower case with its host bits cleared, so the `ff`
  // behind the /64 disappears. A ban is found by this text, so any spelling of it must lead to the
  // same one.
  EXPECT_EQ(ssh_watch::parse_options({"--unban", "::ffff:192.0.2.9"}).opts.address, "192.0.2.9");
  EXPECT_EQ(ssh_watch::parse_options({"--unban", "2001:DB8:0:1:ff::/64"}).opts.address,
            "2001:db8:0:1::/64");
  EXPECT_EQ(defaults.firewall, ssh_watch::firewall_kind::ufw);
  EXPECT_EQ(defaults.ipv6_prefix, 64u);
  // Comparing doubles with == is sound here because 4.0, and 1.5 below, have exact binary forms.
  EXPECT_EQ(defaults.ban_growth, 4.0);
  EXPECT_EQ(defaults.max_ban_minutes, 10080u);

  const ssh_watch::parse_result more =
      ssh_watch::parse_options({"--firewall", "nftables", "--ipv6-prefix", "56", "--ban-growth",
                                "1.5", "--max-ban-minutes=1440", "--white-list-file", "w.txt",
                                "--metrics-file", "m.prom", "--options-file", "o"});
  ASSERT_EQ(more.error, "");
  EXPECT_EQ(more.opts.firewall, ssh_watch::firewall_kind::nftables);
  EXPECT_EQ(more.opts.ipv6_prefix, 56u);
  EXPECT_EQ(more.opts.ban_growth, 1.5);
  EXPECT_EQ(more.opts.max_ban_minutes, 1440u);
  EXPECT_EQ(more.opts.white_list_file, "w.txt");
  EXPECT_EQ(more.opts.metrics_file, "m.prom");
  EXPECT_EQ(more.opts.options_file, "o");
  const ssh_watch::options ban =
      ssh_watch::parse_options({"--ban", "203.0.113.5", "--minutes", "15"}).opts;
  EXPECT_EQ(ban.what, ssh_watch::action::ban);
  EXPECT_EQ(ban.address, "203.0.113.5");
  EXPECT_EQ(ban.minutes, 15u);
  EXPECT_TRUE(ssh_watch::parse_options({"--list", "--json"}).opts.json);
}

TEST(SshWatchOptions, PrintsItsVersion) {
  const tool_run run = run_tool({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "ssh_watch " FENDRIX_VERSION "\n");
  EXPECT_EQ(run.err, "");
}

// The text of an options file, the words the tool should get from it, and the error, which is
// empty when the file is good.
struct words_case {
  std::string file;
  strings words;
  std::string error;
};

// What systemd passes for an unbraced $SSH_WATCH_OPTIONS, and nothing expanded.
TEST(SshWatchOptions, ReadsTheOptionsLineOfTheOptionsFileAsSystemdDoes) {
  // The cases fix these rules: runs of blanks separate words and give no empty ones, a line behind
  // # does not count, blanks before the name are ignored, the last assignment wins, and $HOME and
  // backquotes stay as they are. Inside double quotes a backslash protects a quote or another
  // backslash, so the file's a\\\"b becomes a\"b.
  const words_case cases[] = {
      {"SSH_WATCH_OPTIONS=\"--fail-limit 3  --white-list 198.51.100.0/24\"\n",
       {"--fail-limit", "3", "--white-list", "198.51.100.0/24"},
       ""},
      {"# SSH_WATCH_OPTIONS=\"--mode aggressive\"\nOTHER=1\n  SSH_WATCH_OPTIONS='--db $HOME/x'\n",
       {"--db", "$HOME/x"},
       ""},
      {"SSH_WATCH_OPTIONS=--mode aggressive   \nSSH_WATCH_OPTIONS=\"--log `id`\"\n",
       {"--log", "`id`"},
       ""},
      {"SSH_WATCH_OPTIONS=\"a\\\"b c\\\\d\"\n", {"a\"b", "c\\d"}, ""},
      {"SSH_WATCH_OPTIONS=\"\"\n", {}, ""},
      {"# nothing set\n", {}, ""},
      {"\nSSH_WATCH_OPTIONS=\"--fail-limit 3\n", {}, "line 2: unbalanced quotes"},
      {"SSH_WATCH_OPTIONS=\"a\" b\n", {}, "line 1: unbalanced quotes"},
  };
  for (const words_case& c : cases) {
    std::string error;
    EXPECT_EQ(ssh_watch::options_file_words(c.file, error), c.words) << c.file;
    EXPECT_EQ(error, c.error) << c.file;
  }
}

TEST(SshWatchOptions, ReadsAWhiteListFileAndNamesItsBadLine) {
  harness::temp_dir dir;
  const std::string path = dir / "white";
  // The good file mixes what may surround an entry: a whole-line comment, a comment after an
  // entry, an empty line, blanks before it and a tab behind it. Only the two entries may remain.
  harness::write_file(path, "# the office\n198.51.100.0/24  # VPN\n\n  2001:db8::7\t\n");
  std::string error;
  EXPECT_EQ(ssh_watch::read_white_list_file(path, error),
            (strings{"198.51.100.0/24", "2001:db8::7"}));
  EXPECT_EQ(error, "");
  harness::write_file(path, "192.0.2.1\nhost.example # a name\n");
  EXPECT_EQ(ssh_watch::read_white_list_file(path, error), strings{});
  EXPECT_EQ(error, path + ":2: 'host.example' is not an address or network");
  ssh_watch::read_white_list_file(dir / "none", error);
  EXPECT_EQ(error, dir / "none" + ": No such file or directory");
}

TEST(SshWatchOptions, HelpDescribesEveryOption) {
  const tool_run run = run_tool({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The program must print the library's help text unchanged, so the search below tests both.
  EXPECT_EQ(run.out, ssh_watch::help_text());
  for (const char* option : {"--ban-minutes",
                             "--ban-growth",
                             "--max-ban-minutes",
                             "--fail-minutes",
                             "--fail-limit",
                             "--firewall",
                             "--ipv6-prefix",
                             "--db",
                             "--white-list",
                             "--white-list-file",
                             "--mode",
                             "--log",
                             "--from-start",
                             "--metrics-file",
                             "--options-file",
                             "--dry-run",
                             "--list",
                             "--json",
                             "--stats",
                             "--ban",
                             "--minutes",
                             "--unban",
                             "--unban-all",
                             "--version",
                             "--help"}) {
    // The pattern is a line that begins with two blanks, the option and another blank. The last
    // blank matters: without it \"--ban\" would be found in the line of \"--ban-minutes\".
    EXPECT_NE(run.out.find("\n  " + std::string(option) + " "), std::string::npos) << option;
  }
}

TEST(SshWatchNetwork, MatchesAddressesInsideItsPrefixOnly) {
  // Gives false both for an address outside the network and for a network that does not parse. The
  // second is tested by itself at the end of this test.
  const auto in = [](const std::string& net, const std::string& ip) {
    const std::optional<ssh_watch::network> n = ssh_watch::parse_network(net);
    return n && n->contains(ip);
  };
  EXPECT_TRUE(in("127.0.0.0/8", "127.1.2.3"));
  EXPECT_FALSE(in("127.0.0.0/8", "128.0.0.1"));
  EXPECT_TRUE(in("198.51.100.0/23", "198.51.101.255"));
  EXPECT_FALSE(in("198.51.100.0/23", "198.51.102.0"));
  EXPECT_TRUE(in("0.0.0.0/0", "203.0.113.1"));
  // Even a prefix of length zero stays within its family: all of IPv4 does not include an IPv6
  // address.
  EXPECT_FALSE(in("0.0.0.0/0", "2001:db8::1"));
  EXPECT_TRUE(in("2001:db8::/32", "2001:db8:ffff::1"));
  // The 33rd bit is the top bit of the third group. It is 0 in 2001:db8:: and 1 in
  // 2001:db8:8000::, so one bit more than the /32 above shuts the address out.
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
  // Reads the report in its order: evidence lines of four fields separated by tabs, then the
  // \"would ban\" lines, then a summary that starts with \"lines: \". Reading stops at the
  // summary, whose form is not tested here.
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("lines: ", 0) == 0) break;  // the closing summary
    if (line.rfind("would ban ", 0) == 0) {
      // \"would ban \" is ten characters long, so what follows from position 10 is the address.
      bans.push_back(line.substr(10));
      continue;
    }
    std::istringstream fields(line);
    std::string number, address, form, count;
    std::getline(fields, number, '\t');
    std::getline(fields, address, '\t');
    std::getline(fields, form, '\t');
    // The last field takes the rest of the line without looking for a tab, so an unexpected fifth
    // field would stay in `count` and fail the comparison with \"new\" and \"same\".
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

  // The same log comes in on standard input this time, so reading \"-\" is tested along with the
  // mode.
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
  // Bare ADDRESS-SECONDS lines carry no length of their own, so the end is worked out from
  // --ban-minutes: 1700000000 + 30 * 60 = 1700001800, or 22:43:20. The last two columns are the
  // reason and the origin, shown as a dash when unknown.
  EXPECT_EQ(run.out,
            "203.0.113.5\t2023-11-14 22:13:20\t2023-11-14 22:43:20\t-\t-\n"
            "2001:db8::7\t2023-11-14 23:13:20\t2023-11-14 23:43:20\t-\t-\n");
  EXPECT_EQ(run.err, "ssh_watch: " + db + ":2: not a ban, left out\nssh_watch: " + db +
                         ":4: not a ban, left out\n");
  const tool_run json = run_tool({"--list", "--json", "--db", db, "--ban-minutes", "30"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            "[{\"address\":\"203.0.113.5\",\"since\":1700000000,\"due\":1700001800,"
            "\"duration\":1800,\"reason\":\"\",\"origin\":\"\"},\n"
            " {\"address\":\"2001:db8::7\",\"since\":1700003600,\"due\":1700005400,"
            "\"duration\":1800,\"reason\":\"\",\"origin\":\"\"}]\n");

  const tool_run none = run_tool({"--list", "--db", dir / "none.db"});
  EXPECT_EQ(none.status, 1) << "no file is an error, not an empty list";
  EXPECT_EQ(none.err, "ssh_watch: " + dir / "none.db" + ": No such file or directory\n");
  EXPECT_EQ(none.out, "");
  const tool_run directory = run_tool({"--list", "--db", dir.path()});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.err, "ssh_watch: " + dir.path() + ": not a regular file\n");
}

// The run is stricter than --list: a single line it cannot read ends it with 1 before it watches
// anything, and the message tells the operator which line to mend.
TEST(SshWatchRun, RefusesABanListItCannotReadNamingItsLine) {
  harness::temp_dir dir;
  harness::write_file(dir / "auth.log", "");
  harness::write_file(dir / "bans.db", "203.0.113.5-1700000000\n203.0.113.6-soon\n");
  const tool_run run = run_tool({"--log", dir / "auth.log", "--db", dir / "bans.db"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ssh_watch: " + dir / "bans.db" +
                         ":2: not a ban (ADDRESS-SECONDS); correct or remove the line\n");
}

// A failed login from `ip` as a syslog line stamped now.
std::string failure_line(const std::string& ip, int pid) {
  // The stamp has to be the present time, since a failure older than the window counts for
  // nothing. It is built in UTC and says so with +00:00, so the time zone of the test program does
  // not matter.
  const time_t now = time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S+00:00", std::gmtime(&now));
  return std::string(stamp) + " gate sshd[" + std::to_string(pid) +
         "]: Failed password for root from " + ip + " port 4000 ssh2\n";
}

// The test build of the tool, run as a service would be, in a directory of
// its own beside a fake firewall and a fake conntrack.
class SshWatchLive : public testing::Test {
 protected:
  SshWatchLive() {
    // The directory must exist before the fake firewall is set up in it. The tool runs with `dir`
    // as its working directory, and so finds the fake commands in its subdirectory `fake`.
    mkdir((dir / "fake").c_str(), 0700);
    firewall = std::make_unique<harness::fake_firewall>(dir / "fake");
    // An active ufw is the normal case for these tests, so that bans count as enforced. A test
    // that wants another answer changes it before start(), because the tool asks when it starts.
    firewall->answer("status", "Status: active\n");
    // This conntrack does nothing and ends with 1, so a ban in these tests ends no real connection
    // of the machine.
    harness::write_file(dir / "fake/conntrack", "#!/bin/sh\nexit 1\n");
    chmod((dir / "fake/conntrack").c_str(), 0755);
    mkdir((dir / "state").c_str(), 0700);
    // The log exists and is empty before the tool starts, so the tool follows it from its end and
    // counts just the lines a test appends.
    harness::write_file(log, "");
  }

  // A failed assertion leaves a test early, with the tool still running. SIGKILL ends it even
  // while it is stopped or blocked, and the wait then removes the dead process.
  ~SshWatchLive() override {
    if (tool > 0) {
      kill(tool, SIGKILL);
      waitpid(tool, nullptr, 0);
    }
  }

  // Starts the service and returns once its control socket exists, which is the sign that commands
  // can reach it. With an `input` no --log is added, so the caller has to name the source itself.
  void start(const strings& extra = {}, const std::string& input = "") {
    strings args{"--db", db};
    if (input.empty()) args.insert(args.end(), {"--log", log});
    args.insert(args.end(), extra.begin(), extra.end());
    tool = start_tool(args, output, input.empty() ? "/dev/null" : input, dir.path());
    // The wait also ends when the tool has died, so a start that fails is reported at once, with
    // its standard error, and not after the full five seconds.
    ASSERT_TRUE(eventually([&] { return harness::exists(db + ".sock") || !running(); }));
    ASSERT_TRUE(running()) << harness::read_file(output / "tool.err");
  }

  // With WNOHANG, waitpid gives 0 while the child still runs. Once the child has ended, that call
  // returns its pid and later ones return an error, so the answer stays false from then on.
  bool running() { return tool > 0 && waitpid(tool, nullptr, WNOHANG) == 0; }

  // Needs a tool that was started: kill with the pid -1 would signal every process the user may
  // signal. Setting `tool` back to -1 afterwards keeps the destructor from signalling a pid that
  // may by then belong to another process.
  tool_run stop(int signal = SIGTERM) {
    kill(tool, signal);
    const tool_run run = finish_tool(tool, output);
    tool = -1;
    return run;
  }

  // The same build, run as a command on the same ban list.
  tool_run command(const strings& args) {
    // The command writes into a directory of its own, because it would otherwise truncate tool.out
    // and tool.err while the service still writes to them.
    harness::temp_dir out;
    strings all = args;
    all.insert(all.end(), {"--db", db});
    return finish_tool(start_tool(all, out, "/dev/null", dir.path()), out);
  }

  std::string out() const { return harness::read_file(output / "tool.out"); }
  void append(const std::string& text) { std::ofstream(log, std::ios::app) << text; }

  // `dir` stands first because the paths below are built from it. Members are destroyed in reverse
  // order, so the fake firewall also goes before the directory it lives in.
  harness::temp_dir dir, output;
  std::unique_ptr<harness::fake_firewall> firewall;
  const std::string db = dir / "state/bans.db";
  const std::string log = dir / "auth.log";
  pid_t tool = -1;
};

// Every command on a live service: through its socket, with the true
// length, reason and counts of the service.
TEST_F(SshWatchLive, AnswersEveryCommandThroughItsSocket) {
  start({"--ban-minutes", "2"});
  struct stat status {};
  // The socket may be used by its owner alone: whoever can connect can ban and lift. The mask 0777
  // takes the permission bits and drops the file type that st_mode also holds.
  ASSERT_EQ(stat((db + ".sock").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  const tool_run ban = command({"--ban", "203.0.113.9", "--minutes", "5"});
  EXPECT_EQ(ban.status, 0) << ban.err;
  EXPECT_EQ(ban.out, "banned 203.0.113.9 for 5 minutes\n");
  // Without --minutes the length is the service's --ban-minutes 2, so 120 seconds in the list
  // below, while the ban before it brought its own five minutes, 300 seconds.
  EXPECT_EQ(command({"--ban", "198.51.100.4"}).out, "banned 198.51.100.4 for 2 minutes\n");
  // Nothing was white-listed on the command line: loopback is on the list in every run. The
  // refusal also has to show up in the statistics further down.
  EXPECT_EQ(command({"--ban", "127.0.0.1"}).out, "not banned 127.0.0.1: white-listed\n");

  // DUE is the service's own, not this command's --ban-minutes.
  const tool_run list = command({"--list", "--json", "--ban-minutes", "60"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(contains(list.out, "\"address\":\"203.0.113.9\"")) << list.out;
  EXPECT_TRUE(contains(list.out, "\"duration\":300,\"reason\":\"manual\"")) << list.out;
  EXPECT_TRUE(contains(list.out, "\"duration\":120,\"reason\":\"manual\"")) << list.out;
  const tool_run table = command({"--list"});
  EXPECT_TRUE(contains(table.out, "\tmanual\t-\n")) << table.out;

  const tool_run stats = command({"--stats"});
  EXPECT_EQ(stats.status, 0) << stats.err;
  // The newlines on both sides make this a whole line. Without the first one, \"bans 2\" would
  // also be found at the end of \"active_bans 2\".
  EXPECT_TRUE(contains(stats.out, "\nbans 2\n")) << stats.out;
  EXPECT_TRUE(contains(stats.out, "\nrefused_white_listed 1\n")) << stats.out;
  EXPECT_TRUE(contains(stats.out, "\nactive_bans 2\n")) << stats.out;

  EXPECT_EQ(command({"--unban", "203.0.113.9"}).out, "lifted 203.0.113.9\n");
  // Lifting a ban that is not there changes nothing but ends with 1, so a script can tell the two
  // apart. The reason goes to standard output, as the answer of the service.
  const tool_run again = command({"--unban", "203.0.113.9"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "not banned 203.0.113.9\n");
  const tool_run all = command({"--unban-all"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "lifted 198.51.100.4\nlifted 1 bans\n");

  // A stop on SIGTERM is a regular end: status 0, nothing on standard error, and the socket
  // removed. The missing socket is what sends the next command to the file.
  const tool_run run = stop();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(contains(run.out, "action=ban address=203.0.113.9 reason=manual duration=300 due="))
      << run.out;
  EXPECT_TRUE(contains(run.out, "action=lift address=203.0.113.9 reason=manual")) << run.out;
  EXPECT_FALSE(harness::exists(db + ".sock"));
  const tool_run stopped = command({"--unban", "203.0.113.9"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.out, "not banned 203.0.113.9\n") << "on the file when no tool runs";
}

// The same commands with no service: on the file, with a manager of their own.
TEST_F(SshWatchLive, WorksOnTheFileWhenNoServiceRuns) {
  // No start() in this test, so there is no socket and, at first, no ban list either. Listing and
  // lifting call the missing file an error; the first --ban creates it.
  const tool_run none = command({"--list"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "ssh_watch: " + db + ": No such file or directory\n");
  EXPECT_EQ(command({"--unban", "203.0.113.9"}).err,
            "ssh_watch: " + db + ": No such file or directory\n");
  // The statistics are counters in the memory of a running tool, so unlike the other commands this
  // one cannot fall back on the file.
  const tool_run stats = command({"--stats"});
  EXPECT_EQ(stats.status, 1);
  EXPECT_EQ(stats.err,
            "ssh_watch: no ssh_watch runs on " + db + "; its statistics live only while it runs\n");

  const tool_run ban = command({"--ban", "203.0.113.9", "--minutes", "5"});
  EXPECT_EQ(ban.status, 0) << ban.err;
  EXPECT_EQ(ban.out, "banned 203.0.113.9 for 5 minutes\n");
  EXPECT_TRUE(contains(harness::read_file(db), "203.0.113.9-"));
  EXPECT_EQ(command({"--ban", "2001:db8::1"}).status, 0);
  // The white list holds on the file as in a run: loopback and --white-list.
  for (const char* spared : {"127.0.0.1", "198.51.100.77"}) {
    const tool_run refused = command({"--ban", spared, "--white-list", "198.51.100.0/24"});
    EXPECT_EQ(refused.status, 1) << spared;
    EXPECT_EQ(refused.out, "not banned " + std::string(spared) + ": white-listed\n");
  }
  EXPECT_TRUE(contains(command({"--list"}).out, "203.0.113.9\t"));
  // The length and reason from the file's meta lines, not this command's --ban-minutes.
  const tool_run json = command({"--list", "--json", "--ban-minutes", "60"});
  EXPECT_TRUE(contains(json.out, "{\"address\":\"203.0.113.9\",")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"duration\":300,\"reason\":\"manual\"")) << json.out;
  // An IPv6 address is banned with its whole /64, the default of --ipv6-prefix, so the list holds
  // the network and not the address that was given.
  EXPECT_TRUE(contains(json.out, "\"address\":\"2001:db8::/64\"")) << "the /64 of 2001:db8::1";
  EXPECT_EQ(command({"--unban", "203.0.113.9"}).out, "lifted 203.0.113.9\n");
  EXPECT_EQ(command({"--unban", "203.0.113.9"}).status, 1);
  EXPECT_EQ(command({"--unban-all"}).out, "lifted 1 bans\n");
  // The file exists by now, without bans, and that is an empty list with no error, unlike the
  // missing file at the start of this test.
  EXPECT_EQ(command({"--list"}).out, "");
}

// --ban - through the running tool and on the file: progress, the outcome,
// and a bad line that bans nothing.
TEST_F(SshWatchLive, BansAStreamOfStandardInputThroughTheToolOrOnTheFile) {
  // Runs `--ban -` with `input` as its standard input. Five minutes is the length for lines that
  // give none. The same command goes through the socket or works on the file, depending on whether
  // the service runs.
  const auto ban_stream = [&](const std::string& input) {
    harness::temp_dir out;
    harness::write_file(out / "in", input);
    return finish_tool(
        start_tool({"--ban", "-", "--minutes", "5", "--db", db}, out, out / "in", dir.path()), out);
  };
  const tool_run on_file = ban_stream("203.0.113.1\n127.0.0.1\n");
  EXPECT_EQ(on_file.status, 0) << on_file.err;
  EXPECT_EQ(on_file.out,
            "progress: banned 1 of 2 addresses\nprogress: banned 2 of 2 addresses\n"
            "done: 2 addresses: 1 banned, 0 already banned, 1 white-listed, 0 already blocked "
            "by a rule of the operator\n");
  start();
  const tool_run live = ban_stream("# from a list\n203.0.113.1 10\n203.0.113.2\n");
  EXPECT_EQ(live.status, 0) << live.err;
  EXPECT_EQ(live.out,
            "progress: banned 1 of 2 addresses\nprogress: banned 2 of 2 addresses\n"
            "done: 2 addresses: 1 banned, 1 already banned, 0 white-listed, 0 already blocked "
            "by a rule of the operator\n");
  const tool_run bad = ban_stream("203.0.113.3\n\n203.0.113.4 forever\n");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err,
            "ssh_watch: standard input:3: '203.0.113.4 forever': MINUTES is not a whole number "
            "from 1 to 1000000; nothing banned\n");
  const tool_run list = command({"--list", "--json"});
  EXPECT_TRUE(contains(list.out, "\"address\":\"203.0.113.2\",")) << list.out;
  EXPECT_TRUE(contains(list.out, "\"duration\":600,")) << "203.0.113.1's own ten minutes";
  EXPECT_FALSE(contains(list.out, "203.0.113.3")) << list.out;
  const tool_run run = stop();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "action=ban address=203.0.113.2 reason=manual duration=300 "))
      << run.out;
}

// A client that never speaks, or a service that never answers, holds no one up.
TEST_F(SshWatchLive, SilentClientsDelayNoOneAndAStoppedServiceIsGivenUpOn) {
  start();
  std::vector<int> silent;
  // Ten clients connect and send nothing. If the service read from one client at a time, the
  // command below would have to wait for each of them to be cut off.
  for (int i = 0; i < 10; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array, so the copy is bounded by its size. A path too long for it
    // would be cut and the connect below would fail.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (db + ".sock").c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    silent.push_back(fd);
  }
  // The 1.5 seconds also cover the start of the command as a process of its own.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(command({"--unban", "203.0.113.9"}).out, "not banned 203.0.113.9\n");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
  for (int fd : silent)
    close(fd);

  // A stopped process keeps its listening socket, and the kernel goes on accepting connections for
  // it. The client therefore connects and then hears nothing, which must end as `failed` and not
  // as `no_server`.
  kill(tool, SIGSTOP);
  std::string answer;
  EXPECT_EQ(ssh_watch::ask(db + ".sock", "list", answer, 300), ssh_watch::ask_result::failed);
  // The limit given was 300 ms and the message speaks in whole seconds, hence \"0 s\".
  EXPECT_EQ(answer, db + ".sock: no answer within 0 s; the tool may be stopped or busy");
  kill(tool, SIGCONT);
}

// A reload keeps the process, its bans and its failure records, and says
// what changed; SIGHUP no longer ends it.
TEST_F(SshWatchLive, ReloadsItsOptionsFileOnSighup) {
  const std::string options = dir / "default";
  // The file repeats what the command line says, so the first reload has just the later edit to
  // report. The path of the log is in it as well, because a reload reads all its options from this
  // file.
  harness::write_file(options, "SSH_WATCH_OPTIONS=\"--fail-limit 3 --log " + log + "\"\n");
  start({"--fail-limit", "3", "--options-file", options});
  ASSERT_EQ(command({"--ban", "203.0.113.20"}).status, 0);
  append(failure_line("203.0.113.5", 1) + failure_line("203.0.113.5", 2));
  // Both failures must be counted before the reload; otherwise the test could not tell records
  // that were kept from lines that were read afterwards.
  ASSERT_TRUE(
      eventually([&] { return contains(command({"--stats"}).out, "attempts_counted 2\n"); }));

  harness::write_file(dir / "white", "203.0.113.6\n");
  harness::write_file(options, "SSH_WATCH_OPTIONS=\"--fail-limit 4 --log " + log +
                                   " --white-list-file " + dir / "white" +
                                   " --mode aggressive --firewall nftables --ban-growth 1.5\"\n");
  kill(tool, SIGHUP);
  // The tool handles the signal in its own time, so the test waits for one of its lines before it
  // looks for the others.
  ASSERT_TRUE(eventually([&] { return contains(out(), "reload: --mode aggressive\n"); })) << out();
  EXPECT_TRUE(contains(out(), "reload: --fail-limit 4\n")) << out();
  EXPECT_TRUE(contains(out(), "reload: --ban-growth 1.5\n")) << out();
  EXPECT_TRUE(running());
  EXPECT_TRUE(contains(out(), "reload: white list: 3 entries (were 2)\n")) << out();
  EXPECT_TRUE(contains(out(), "reload: --firewall changed; it takes effect at restart\n")) << out();

  // This is the third failure, which would have been enough under the old limit. The test waits
  // until it is counted before it looks for a ban, since an address could otherwise be missing
  // just because the line was not read yet.
  append(failure_line("203.0.113.5", 3));
  ASSERT_TRUE(
      eventually([&] { return contains(command({"--stats"}).out, "attempts_counted 3\n"); }));
  EXPECT_FALSE(contains(command({"--list"}).out, "203.0.113.5\t")) << "the limit is 4 now";
  // The fourth failure reaches the new limit, but only because the two from before the reload
  // still count.
  append(failure_line("203.0.113.5", 4));
  EXPECT_TRUE(eventually([&] { return contains(command({"--list"}).out, "203.0.113.5\t"); }));
  EXPECT_TRUE(contains(command({"--list"}).out, "203.0.113.20\t")) << "bans survive a reload";

  // A limit of 1 is below the least value of 2, so the reload is refused as a whole: the tool says
  // so and goes on with the options it had.
  harness::write_file(options, "SSH_WATCH_OPTIONS=\"--fail-limit 1\"\n");
  kill(tool, SIGHUP);
  EXPECT_TRUE(eventually([&] {
    return contains(harness::read_file(output / "tool.err"), "; the running options stay\n");
  }));
  EXPECT_TRUE(running());
  EXPECT_EQ(stop().status, 0);
}

// Failure records outlive a restart: two failures, a restart, one more.
TEST_F(SshWatchLive, KeepsFailureRecordsAcrossARestart) {
  start({"--fail-limit", "3"});
  // Two of three failures, so no ban yet. They have to be counted before the stop, for just
  // counted ones can be carried over.
  append(failure_line("203.0.113.5", 1) + failure_line("203.0.113.5", 2));
  ASSERT_TRUE(
      eventually([&] { return contains(command({"--stats"}).out, "attempts_counted 2\n"); }));
  ASSERT_EQ(stop().status, 0);
  // The failure records lie in a file of their own beside the ban list. With them, the single
  // failure after the restart makes 2 + 1 = 3, the limit.
  EXPECT_TRUE(harness::exists(db + ".state"));

  start({"--fail-limit", "3"});
  append(failure_line("203.0.113.5", 3));
  EXPECT_TRUE(eventually([&] { return contains(command({"--list"}).out, "203.0.113.5\t"); }));
  const tool_run run = stop();
  EXPECT_TRUE(contains(run.out, "action=ban address=203.0.113.5 reason=failed-password"))
      << run.out;
}

// A stop under a backlog ends at the next entry: 1000 lines queued on a pipe,
// each pair a ban through a slow firewall.
TEST_F(SshWatchLive, StopsWithinTwoSecondsUnderABacklog) {
  const std::string fifo = dir / "lines";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The fake firewall now holds the first ban until it is released, so the tool is certain to be
  // busy when the stop request comes.
  firewall->hold("prepend");
  // The tool stops with lines still unread: the writer's end then breaks.
  const auto old_handler = signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    std::ofstream lines(fifo);
    for (int i = 0; i < 1000; ++i)
      lines << failure_line("203.0.113." + std::to_string(i / 2 % 250), i);
  });
  // Starts the tool directly, since start() would wait for the socket and this test steps in while
  // the first ban is under way.
  tool = start_tool({"--db", db, "--log", "-", "--fail-limit", "2"}, output, fifo, dir.path());
  firewall->wait_for_calls(1);
  // The signal is sent while the ban is held and the firewall is let go afterwards, so the stop
  // request is already there when that ban ends. In the other order the tool could go on to
  // further bans first.
  kill(tool, SIGTERM);
  const auto stopped = std::chrono::steady_clock::now();
  firewall->release("prepend");
  const tool_run run = finish_tool(tool, output);
  tool = -1;
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(2));
  EXPECT_EQ(run.status, 0) << run.err;
  // The queued lines would make hundreds of bans. A few calls are allowed, for what was under way
  // when the signal came.
  EXPECT_LE(firewall->ufw_calls().size(), 3u) << "no ban after the stop request";
  // The writer may still be writing into the broken pipe, so it is joined before the old handling
  // of SIGPIPE comes back.
  writer.join();
  signal(SIGPIPE, old_handler);
}

// Ends a started tool at scope exit, whatever ends the test.
struct tool_guard {
  pid_t pid;
  ~tool_guard() {
    // If the test has already waited for the tool, kill fails and there is nothing left to wait
    // for.
    if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  }
};

// Sends SIGHUP to the running tool and waits for its output to say that the
// ban of `ip` was put back.
void expect_restored_on_reload(pid_t tool, const harness::temp_dir& output, const std::string& ip) {
  // The output file holds all the tool has said since its start, so this works for the first
  // restore of a run: an earlier \"restored 1 bans\" would satisfy the wait at once. Exactly one
  // ban must be missing from the firewall.
  kill(tool, SIGHUP);
  const std::string out = output / "tool.out";
  EXPECT_TRUE(eventually([&] { return contains(harness::read_file(out), "restored 1 bans\n"); }))
      << harness::read_file(out);
  EXPECT_TRUE(contains(harness::read_file(out), "action=restore address=" + ip + " duration="));
}

// The real tool with the nftables backend, in the firewall sandbox: a burst
// banned into the kernel set, and an element deleted from the set put back
// at once.
TEST(SshWatchSandbox, BansABurstIntoTheKernelSetAndPutsBackALostElement) {
  // This test changes a real firewall, so it is skipped unless the sandbox has set its variable.
  if (std::getenv("FENDRIX_SANDBOX") == nullptr) GTEST_SKIP() << "runs only in scripts/sandbox";
  harness::temp_dir dir, output;
  const std::string db = dir / "bans.db", log = dir / "auth.log";
  harness::write_file(log, "");
  // Without a working directory start_tool takes the real build, which speaks to nft itself.
  const pid_t tool =
      start_tool({"--firewall", "nftables", "--fail-limit", "2", "--log", log, "--db", db}, output);
  const tool_guard guard{tool};
  ASSERT_TRUE(eventually([&] { return harness::exists(db + ".sock"); }))
      << harness::read_file(output / "tool.err");
  // Asks the kernel and not the tool, so a ban that was only recorded would not pass. Errors of
  // nft are mixed in, to show up in the failure message.
  const auto set = [] { return velkor::exec("nft list set inet fendrix v4 2>&1"); };
  std::string burst;
  for (int i = 1; i <= 3; ++i) {
    const std::string ip = "203.0.113." + std::to_string(i);
    // Two failures for each of three addresses, with the process ids 2 to 7, so no two lines share
    // one. They are appended in one piece below, to arrive as a burst.
    burst += failure_line(ip, 2 * i) + failure_line(ip, 2 * i + 1);
  }
  std::ofstream(log, std::ios::app) << burst;
  EXPECT_TRUE(eventually([&] {
    const std::string elements = set();
    return contains(elements, "203.0.113.1 ") && contains(elements, "203.0.113.3 ");
  })) << set();

  // The command uses the same ban list, finds the socket beside it and is answered by the tool
  // started above, with the default length of 60 minutes.
  EXPECT_EQ(run_tool({"--ban", "198.51.100.9", "--db", db}).out,
            "banned 198.51.100.9 for 60 minutes\n");
  ASSERT_TRUE(contains(set(), "198.51.100.9 ")) << set();
  // nft prints nothing when it succeeds, so an empty text means that the element is really gone.
  EXPECT_EQ(velkor::exec("nft delete element inet fendrix v4 '{ 198.51.100.9 }' 2>&1"), "");
  // The kernel tells of the delete: the element is put back without a reload.
  EXPECT_TRUE(eventually([&] {
    return contains(harness::read_file(output / "tool.out"),
                    "action=restore address=198.51.100.9 duration=");
  })) << harness::read_file(output / "tool.out");
  EXPECT_TRUE(contains(set(), "198.51.100.9 ")) << set();
  kill(tool, SIGTERM);
  int status = 0;
  // The output is read after the tool has ended, when nothing more can be added to it. The guard
  // then finds no process to kill.
  waitpid(tool, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string said = harness::read_file(output / "tool.out");
  EXPECT_TRUE(contains(said, "action=ban address=203.0.113.2 reason=failed-password ")) << said;
}

// The real tool with ufw, in the firewall sandbox: its rule deleted by hand
// is put back on SIGHUP, and the operator's own rule is left as it was.
TEST(SshWatchSandbox, PutsBackAUfwRuleDeletedByHandAndLeavesTheOperatorsRule) {
  if (std::getenv("FENDRIX_SANDBOX") == nullptr) GTEST_SKIP() << "runs only in scripts/sandbox";
  harness::temp_dir dir, output;
  const std::string db = dir / "bans.db", log = dir / "auth.log";
  harness::write_file(log, "");
  // The operator's rule is there before the tool starts and carries no comment, which tells it
  // from the tool's own rules, marked `fendrix`.
  ASSERT_EQ(velkor::exec("ufw deny from 192.0.2.50 2>&1"), "Rule added\n");
  const pid_t tool = start_tool({"--log", log, "--db", db}, output);
  const tool_guard guard{tool};
  ASSERT_TRUE(eventually([&] { return harness::exists(db + ".sock"); }))
      << harness::read_file(output / "tool.err");
  const auto status = [] { return velkor::exec("ufw status 2>&1"); };
  ASSERT_EQ(run_tool({"--ban", "203.0.113.9", "--db", db}).out,
            "banned 203.0.113.9 for 60 minutes\n");
  ASSERT_TRUE(contains(status(), "203.0.113.9")) << status();
  // The rule is deleted with the same words the tool would use, comment included, behind the
  // tool's back: its ban list still holds the address.
  EXPECT_EQ(velkor::exec("ufw delete deny from 203.0.113.9 to any comment fendrix 2>&1"),
            "Rule deleted\n");
  // Makes sure that the rule is gone; otherwise the restore below would prove nothing.
  ASSERT_FALSE(contains(status(), "203.0.113.9"));
  expect_restored_on_reload(tool, output, "203.0.113.9");
  EXPECT_TRUE(contains(status(), "203.0.113.9")) << status();
  EXPECT_TRUE(contains(status(), "192.0.2.50")) << "the operator's rule stays";
  EXPECT_FALSE(contains(run_tool({"--list", "--db", db}).out, "192.0.2.50"));

  // After a reset, the banned address's next failure puts its rule back.
  velkor::exec("ufw --force reset >/dev/null 2>&1; ufw --force enable >/dev/null 2>&1");
  ASSERT_FALSE(contains(status(), "203.0.113.9"));
  // One line is enough although the default limit is 5, because the address is still on the ban
  // list: a new failure of a banned address shows that its rule no longer works.
  std::ofstream(log, std::ios::app) << failure_line("203.0.113.9", 1);
  EXPECT_TRUE(eventually([&] { return contains(status(), "203.0.113.9"); })) << status();
}

// Adds the parts of the tool around the ban manager to the shared fixture: a conntrack script that
// records its calls, an audit log that writes into a string, and the counters. Tests make a
// manager, hand it to watch() and feed the watcher entries, or send requests to the handler of the
// control socket.
class SshWatchUnits : public harness::fixture {
 protected:
  SshWatchUnits() {
    // white_list_of reads this variable, so a value from the shell of whoever runs the tests would
    // add an entry.
    unsetenv("SSH_CLIENT");
    // The script writes its arguments to conntrack.log and then behaves as if there were no
    // connection to end. A missing conntrack.log therefore means that it was never called, which
    // several tests rely on.
    harness::write_file(conntrack, "#!/bin/sh\necho \"$*\" >> '" + dir / "conntrack.log" +
                                       "'\necho '0 flow entries have been deleted.' >&2\nexit 1\n");
    chmod(conntrack.c_str(), 0755);
  }

  // An entry as it comes from the journal: the bare message without a syslog head, with the
  // process id and the time given beside it.
  static ssh_watch::log_entry journal(const std::string& message, long pid, time_t when) {
    return {message, true, pid, when};
  }

  // A watcher of `m` whose audit lines, the manager's events included, go to `out`.
  std::unique_ptr<ssh_watch::watcher> watch(velkor::fendrix& m, std::size_t batch_limit = 1) {
    // The callback points into this fixture, so the manager must not call it once the fixture is
    // gone. Each test that uses watch() ends by setting it to null. A batch limit of 1 means that
    // a batch is full with its first address, so the ban happens inside handle(); a larger one
    // leaves it waiting for flush().
    m.on_event([this](const velkor::ban_event& e) { audit.event(e); });
    return std::make_unique<ssh_watch::watcher>(m, ssh_log::mode::normal, 10, conntrack, audit,
                                                counters, batch_limit);
  }

  // Two failures of `ip` at the present second; returns what went to standard error.
  static std::string fail_twice(ssh_watch::watcher& w, const std::string& ip) {
    // The watcher reports trouble on std::cerr, so its buffer is exchanged for the time of the two
    // calls and put back afterwards. With a limit of 2 and a batch limit of 1, the second call
    // already makes the ban; with a larger batch limit just the waiting is seen here.
    std::ostringstream err;
    std::streambuf* const saved = std::cerr.rdbuf(err.rdbuf());
    const time_t now = vclock::now();
    for (long pid = 1; pid < 3; ++pid)
      w.handle(journal("Failed password for root from " + ip + " port 1 ssh2", pid, now), now);
    std::cerr.rdbuf(saved);
    return err.str();
  }

  const std::string conntrack = dir / "conntrack";
  std::ostringstream out;
  // The audit log keeps writing to `out`, so `out` is declared before it and outlives it.
  ssh_watch::audit_log audit{out};
  ssh_watch::tool_counters counters;
};

TEST_F(SshWatchUnits, BansAtTheLimitAndEndsTheAddresssConnections) {
  auto manager = make(60, 10, 3);
  auto w = watch(*manager);
  const time_t now = vclock::now();
  // Three failures with three process ids reach the limit of 3. The ban lasts 60 minutes, hence
  // duration=3600 and an end at now + 3600.
  for (long pid = 100; pid < 103; ++pid) {
    w->handle(journal("Failed password for root from 203.0.113.5 port 4000 ssh2", pid, now), now);
  }
  EXPECT_EQ(out.str(), "action=ban address=203.0.113.5 reason=failed-password duration=3600 due=" +
                           ssh_watch::utc_time(now + 3600) + "\n");
  EXPECT_EQ(firewall.ufw_calls(), strings{"prepend deny from 203.0.113.5 to any comment fendrix"});
  // The firewall rule stops new packets; this call ends the connections the address already has.
  // It is made once for the ban, with the address as the source.
  EXPECT_EQ(harness::read_file(dir / "conntrack.log"), "-D -s 203.0.113.5\n");

  // The rest of the burst that banned it, logged before the ban, is skipped.
  w->handle(journal("Failed password for root from 203.0.113.5 port 4001 ssh2", 103, now), now);
  // The clock has not moved, so this line has the same second as the ban and counts as logged
  // before it. The flush shows that nothing was left waiting either.
  w->flush();
  EXPECT_EQ(firewall.ufw_calls().size(), 1u);
  // A line logged after its ban means its rule may be gone: it is banned
  // again, which puts the rule back, and is not counted again.
  vclock::advance(1);
  w->handle(journal("Failed password for root from 203.0.113.5 port 4002 ssh2", 104, now + 1),
            now + 1);
  w->flush();
  EXPECT_EQ(firewall.ufw_calls(),
            strings(2, "prepend deny from 203.0.113.5 to any comment fendrix"));
  // All five lines were read, but just the first three counted as attempts. The second ban of the
  // same address is an outcome of its own, which makes two.
  EXPECT_EQ(counters.lines, 5u);
  EXPECT_EQ(counters.attempts, 3u);
  EXPECT_EQ(counters.outcomes[static_cast<std::size_t>(velkor::ban_status::banned)], 2u);
  manager->on_event(nullptr);
}

// Addresses that reach their limit in one burst are banned together, at
// the latest batch_delay after the first of them.
TEST_F(SshWatchUnits, BansABurstInOneBatch) {
  auto manager = make(60, 10, 2);
  // Three addresses stay far below a batch of 100, so handle() only collects them and nothing
  // reaches the firewall before flush().
  auto w = watch(*manager, 100);
  const time_t now = vclock::now();
  for (const char* ip : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
    for (long pid = 1; pid < 3; ++pid) {
      w->handle(
          journal(std::string("Failed password for root from ") + ip + " port 1 ssh2", pid, now),
          now);
    }
  }
  EXPECT_TRUE(w->pending());
  EXPECT_TRUE(firewall.ufw_calls().empty()) << "nothing banned before the batch ends";
  // The deadline counts from the first address of the batch, so it can be no later than a full
  // delay from now. It is what the main loop uses to decide how long it may sleep.
  EXPECT_LE(w->deadline(), ssh_watch::watcher::clock::now() + ssh_watch::watcher::batch_delay);
  w->flush();
  EXPECT_FALSE(w->pending());
  EXPECT_EQ(firewall.ufw_calls().size(), 3u);
  EXPECT_TRUE(manager->is_banned("203.0.113.1") && manager->is_banned("203.0.113.3"));
  manager->on_event(nullptr);
}

// The loop flushes a waiting batch when its time is up, while the source
// has nothing more to give.
TEST_F(SshWatchUnits, TheLoopBansAWaitingBatchWithinItsDelay) {
  auto manager = make(60, 10, 2);
  auto w = watch(*manager, 100);
  const std::string path = dir / "auth.log";
  harness::write_file(path, "");
  // The file is opened here, before the thread starts, so the lines appended below are new to it
  // whichever thread gets ahead. It is looked at every 5 ms.
  auto source = ssh_watch::open_followed_file(path, false, 5);
  pipe_control control;
  std::ostringstream err;
  std::thread loop([&] { ssh_watch::run(*source, *w, control, err); });
  const auto written = std::chrono::steady_clock::now();
  std::ofstream(path, std::ios::app)
      << failure_line("203.0.113.5", 1) << failure_line("203.0.113.5", 2);
  firewall.wait_for_calls(1);
  // The file's poll (5 ms), the delay (50 ms) and one fake command.
  EXPECT_LT(std::chrono::steady_clock::now() - written, std::chrono::milliseconds(500));
  // The loop is stopped and joined before the count is read, so no second call can still be on its
  // way.
  control.stop_now();
  loop.join();
  EXPECT_EQ(firewall.ufw_calls().size(), 1u);
  manager->on_event(nullptr);
}

// A ban list that cannot be written is named as the reason, on both outputs.
TEST_F(SshWatchUnits, ARefusalNamesTheBanListThatCouldNotBeWritten) {
  // Runs in a child process because the size limit and the ignored signal hold for a whole
  // process; the tests that follow could no longer write their files. Only the returned bool comes
  // back, so the child prints its own details on failure.
  EXPECT_TRUE(harness::in_child([&] {
    auto manager = make(60, 10, 2);
    auto w = watch(*manager);
    // Past this size every write fails with EFBIG, as on a full disk.
    signal(SIGXFSZ, SIG_IGN);
    // No file may grow beyond one byte. The manager and the fake firewall were set up before, so
    // the first thing to fail is the writing of the ban list.
    const rlimit limit{1, 1};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string err = fail_twice(*w, "203.0.113.6");
    manager->on_event(nullptr);
    // No call of the firewall is expected: the ban is written to the list first, and when that
    // fails no rule is made that the tool would not know of after a restart.
    const bool named =
        contains(err, "ssh_watch: not banned 203.0.113.6: cannot write ban list " + db) &&
        contains(out.str(), "action=refuse address=203.0.113.6 reason=file-error message=\"") &&
        contains(out.str(), db) && firewall.ufw_calls().empty();
    if (!named) std::cerr << "err: " << err << "out: " << out.str();
    return named;
  }));
}

TEST_F(SshWatchUnits, SaysWhenTheFirewallDidNotTakeTheBan) {
  // Every insertion of a rule now gets this error from the fake ufw. Its text has to reach the
  // audit line, so the operator sees the cause in the firewall's own words.
  firewall.answer("prepend", "ERROR: Could not update running firewall\n");
  auto manager = make(60, 10, 2);
  auto w = watch(*manager);
  const std::string err = fail_twice(*w, "203.0.113.6");
  EXPECT_EQ(
      out.str().rfind("action=refuse address=203.0.113.6 reason=firewall-refused message=", 0), 0u)
      << out.str();
  EXPECT_TRUE(contains(out.str(), "Could not update running firewall")) << out.str();
  EXPECT_EQ(err.rfind("ssh_watch: not banned 203.0.113.6: ", 0), 0u) << err;
  // Connections are ended for a ban that took hold, not for a refused one.
  EXPECT_FALSE(harness::exists(dir / "conntrack.log"));
  manager->on_event(nullptr);
}

// Without conntrack (nftables drops established traffic itself) a ban that
// holds is told in its audit line alone: no "not banned A:" with an empty
// cause. A ban kept but not enforced says so, with its cause.
TEST_F(SshWatchUnits, SaysNothingOnStandardErrorOfABanThatHoldsWithoutConntrack) {
  auto manager = make(60, 10, 2);
  manager->on_event([this](const velkor::ban_event& e) { audit.event(e); });
  // Built by hand and not through watch(), since the empty path that stands for \"no conntrack\"
  // cannot be passed there.
  ssh_watch::watcher w(*manager, ssh_log::mode::normal, 10, "", audit, counters, 4096);
  // The batch waits for its delay: the ban comes at flush().
  const auto flush = [&w] {
    std::ostringstream err;
    std::streambuf* const saved = std::cerr.rdbuf(err.rdbuf());
    w.flush();
    std::cerr.rdbuf(saved);
    return err.str();
  };
  // Standard error is collected in two pieces, from handling the lines and from the flush, because
  // the ban comes in the second one. A complaint in either would show.
  std::string err = fail_twice(w, "203.0.113.8");
  err += flush();
  EXPECT_TRUE(contains(out.str(), "action=ban address=203.0.113.8 ")) << out.str();
  EXPECT_EQ(err, "");
  // ufw answers so when it stores a rule without applying it, that is when it is inactive. The ban
  // is then kept but reported as not enforced, with this cause.
  firewall.answer("prepend", "Rules updated\n");
  err = fail_twice(w, "203.0.113.9");
  EXPECT_EQ(err + flush(),
            "ssh_watch: recorded 203.0.113.9 but not enforced yet: ufw is inactive: the rule is "
            "stored, not enforced\n");
  manager->on_event(nullptr);
}

// An address the operator's own rule already blocks is said so, not as a failure.
TEST_F(SshWatchUnits, SaysWhenARuleOfTheOperatorAlreadyBlocksTheAddress) {
  // This is ufw's answer when the same rule exists already. As the tool did not make it, the
  // address is not entered as a ban, its connections are left alone, and the outcome is counted on
  // its own.
  firewall.answer("prepend", "Skipping inserting existing rule\n");
  auto manager = make(60, 10, 2);
  auto w = watch(*manager);
  const std::string err = fail_twice(*w, "203.0.113.6");
  EXPECT_EQ(out.str(), "action=already-blocked address=203.0.113.6 reason=operator-rule\n");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(harness::exists(dir / "conntrack.log"));
  EXPECT_EQ(counters.outcomes[static_cast<std::size_t>(velkor::ban_status::operator_rule)], 1u);

  // The same outcome through the control socket's handler, which words it for the person who typed
  // the command.
  const ssh_watch::request_handler handler =
      ssh_watch::service_requests(*manager, counters, audit, false);
  std::string answer;
  handler("ban 203.0.113.7", [&](const std::string& text) {
    answer += text;
    return true;
  });
  EXPECT_EQ(answer, "already blocked 203.0.113.7 by a rule of the operator\n");
  manager->on_event(nullptr);
}

// A lift sent to the fleet says what it did there and here: sent, and lifted
// or not banned on this host. The client's status follows the answer's first
// word ("lifted": 0).
TEST_F(SshWatchUnits, AFleetLiftSaysWhatItDidThereAndHere) {
  auto manager = make(60, 10, 2);
  ASSERT_TRUE(manager->ban("203.0.113.1"));
  std::vector<std::string> sent;
  // The last argument is the function that passes a lift on to the fleet. Here it notes the
  // address and reports success.
  const ssh_watch::request_handler handler = ssh_watch::service_requests(
      *manager, counters, audit, false, [&](const std::string& address) {
        sent.push_back(address);
        return true;
      });
  // The order matters: the first request lifts the one ban of this host. The second finds none
  // here but is still sent on, so its answer begins with \"lifted\". The third has no \"fleet\",
  // so it must not appear among the addresses sent.
  const struct {
    std::string request, answer;
  } cases[] = {
      {"unban 203.0.113.1 fleet", "lifted 203.0.113.1\n"},
      {"unban 203.0.113.2 fleet", "lifted 203.0.113.2 on the fleet; not banned here\n"},
      {"unban 203.0.113.2", "not banned 203.0.113.2\n"},
  };
  for (const auto& c : cases) {
    std::string answer;
    handler(c.request, [&](const std::string& text) {
      answer += text;
      return true;
    });
    EXPECT_EQ(answer, c.answer) << c.request;
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
  EXPECT_FALSE(manager->is_banned("203.0.113.1"));
}

TEST_F(SshWatchUnits, LinesOlderThanTheWindowCountForNothing) {
  auto manager = make(60, 10, 2);
  auto w = watch(*manager);
  const time_t now = vclock::now();
  // Five failures, well over the limit of 2, but each is 601 seconds old and the window is 10
  // minutes, 600 seconds.
  for (long pid = 1; pid < 6; ++pid) {
    w->handle(journal("Failed password for root from 203.0.113.7 port 1 ssh2", pid, now - 601),
              now);
  }
  // Exactly 600 seconds old, so still inside the window: this one counts, as a single failure. It
  // takes the one at the present second below to make two and cause the ban.
  w->handle(journal("Failed password for root from 203.0.113.7 port 1 ssh2", 6, now - 600), now);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(firewall.ufw_calls().empty());
  w->handle(journal("Failed password for root from 203.0.113.7 port 1 ssh2", 7, now), now);
  EXPECT_TRUE(contains(out.str(), "action=ban address=203.0.113.7 ")) << out.str();
  manager->on_event(nullptr);
}

TEST_F(SshWatchUnits, WhiteListsLoopbackAndSshClientAndLiftsTheirLoadedBans) {
  const time_t now = vclock::now();
  // Both bans start now, so neither is due when the manager loads the file. It does so when it is
  // made, further down, which is why the file is written first.
  harness::write_file(
      db, "198.51.100.7-" + std::to_string(now) + "\n203.0.113.8-" + std::to_string(now) + "\n");
  // The form ssh uses: the client's address, its port and the server's port. Just the address is
  // taken. The variable is removed again straight after the call, so it does not reach later
  // tests.
  setenv("SSH_CLIENT", "198.51.100.7 50022 22", 1);
  ssh_watch::options opts;
  opts.white_list = {"2001:db8::/32"};
  std::ostringstream said;
  const strings list = ssh_watch::white_list_of(opts, said, {"192.0.2.0/24"});
  unsetenv("SSH_CLIENT");
  // The order is loopback, the entries of the options, the extra entries given to the call, and
  // last the ssh client.
  EXPECT_EQ(list, (strings{"127.0.0.0/8", "::1", "2001:db8::/32", "192.0.2.0/24", "198.51.100.7"}));
  EXPECT_EQ(said.str(), "white-listed 198.51.100.7 (from SSH_CLIENT)\n");

  auto manager = make(60, 10, 2);
  // Adding an address to the white list keeps it from new bans but leaves a loaded one in place.
  // That is why lift_white_listed is called next, which removes the ban and its rule.
  manager->add_white_list(list);
  ssh_watch::lift_white_listed(*manager, said);
  EXPECT_EQ(said.str(),
            "white-listed 198.51.100.7 (from SSH_CLIENT)\nlifted 198.51.100.7 (white-listed)\n");
  EXPECT_EQ(firewall.ufw_calls(), strings{"delete deny from 198.51.100.7 to any comment fendrix"});
  EXPECT_TRUE(manager->is_banned("203.0.113.8"));
  EXPECT_FALSE(manager->is_banned("198.51.100.7"));

  auto w = watch(*manager);
  // The lift above has already made a call, so the check below compares with this number and not
  // with zero.
  const std::size_t calls = firewall.ufw_calls().size();
  for (long pid = 1; pid < 4; ++pid) {
    w->handle(journal("Failed password for root from 127.0.0.1 port 1 ssh2", pid, now), now);
    w->handle(journal("Failed password for root from ::1 port 1 ssh2", pid + 10, now), now);
  }
  EXPECT_EQ(firewall.ufw_calls().size(), calls) << "loopback is never banned";
  manager->on_event(nullptr);
}

TEST(SshWatchAudit, WritesOneStableLinePerEvent) {
  using e = velkor::ban_event;
  // The fields of an event are its kind, the address, the length in seconds, the end, the reason
  // and the origin. What is empty or zero is left out of the line: the lift below has neither
  // duration nor due, and the restore no reason.
  EXPECT_EQ(
      ssh_watch::audit_line({e::banned, "203.0.113.5", 3600, 1798124400, "failed-password", ""}),
      "action=ban address=203.0.113.5 reason=failed-password duration=3600 "
      "due=2026-12-24T15:00:00Z");
  EXPECT_EQ(ssh_watch::audit_line({e::banned, "2001:db8::/64", 60, 1798124400, "fleet", "gate-2"}),
            "action=ban address=2001:db8::/64 reason=fleet duration=60 due=2026-12-24T15:00:00Z "
            "origin=gate-2");
  EXPECT_EQ(ssh_watch::audit_line({e::lifted, "203.0.113.5", 0, 0, "due", ""}),
            "action=lift address=203.0.113.5 reason=due");
  // A value with blanks is put in quotes, and a quote or backslash inside it gets a backslash in
  // front. A program that splits the line at blanks outside quotes can thus read it back.
  EXPECT_EQ(ssh_watch::audit_line({e::refused, "203.0.113.5", 0, 0, "bans.db: \"full\" \\", ""}),
            "action=refuse address=203.0.113.5 reason=\"bans.db: \\\"full\\\" \\\\\"");
  EXPECT_EQ(ssh_watch::audit_line({e::restored, "203.0.113.5", 600, 1798124400, "", ""}),
            "action=restore address=203.0.113.5 duration=600 due=2026-12-24T15:00:00Z");

  using s = velkor::ban_status;
  // The second form of audit_line takes the outcome of a ban attempt and the address that was
  // asked for, since a refused outcome may hold no address.
  EXPECT_EQ(ssh_watch::audit_line({s::operator_rule, "already blocked", "", 0}, "192.0.2.1"),
            "action=already-blocked address=192.0.2.1 reason=operator-rule");
  EXPECT_EQ(ssh_watch::audit_line({s::file_error,
                                   "cannot write ban list /x: No space left on "
                                   "device",
                                   "192.0.2.1", 0},
                                  "192.0.2.1"),
            "action=refuse address=192.0.2.1 reason=file-error message=\"cannot write ban list "
            "/x: No space left on device\"");
  EXPECT_EQ(ssh_watch::audit_line({s::white_listed, "", "", 0}, "127.0.0.1"),
            "action=refuse address=127.0.0.1 reason=white-listed");
  EXPECT_EQ(ssh_watch::audit_line({s::kept_unenforced, "ufw is inactive", "", 0}, "192.0.2.1"),
            "action=keep address=192.0.2.1 reason=not-enforced message=\"ufw is inactive\"");
  // A successful ban gives no line here, because the manager's event has already written one. With
  // both, each ban would be told twice.
  EXPECT_EQ(ssh_watch::audit_line({s::banned, "", "192.0.2.1", 60}, "192.0.2.1"), "");
}

// A burst of lines from many threads at once, the tool's (its audit log and
// say()) and the library's own, on one standard output: every line arrives
// whole, none cut into by another.
TEST(SshWatchAudit, NoLineOfOneThreadCutsIntoAnothers) {
  harness::temp_dir dir;
  const std::string path = dir / "stdout";
  // What std::cout still holds belongs to the old standard output, so it goes out before the
  // descriptor is exchanged. The descriptor is redirected, and not the stream's buffer, so that
  // output which bypasses std::cout is caught too.
  std::cout.flush();
  const int saved = dup(STDOUT_FILENO);
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  ASSERT_EQ(dup2(file, STDOUT_FILENO), STDOUT_FILENO);
  close(file);
  constexpr int threads = 8, lines = 400;
  const auto line_of = [](int t, int i) {
    return "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
           std::string(static_cast<std::size_t>(100 + (t * 37 + i) % 300),
                       static_cast<char>('a' + t));
  };
  {
    ssh_watch::audit_log audit(std::cout);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < lines; ++i) {
          const std::string text = line_of(t, i);
          // Threads 0, 3 and 6 use the audit log, 1, 4 and 7 use say(), and 2 and 5 the library's
          // own function. The three ways have to share one lock or they would mix.
          if (t % 3 == 0) {
            audit.line(text);
          } else if (t % 3 == 1) {
            ssh_watch::say(std::cout, text);
          } else {
            velkor::internal::print_line(text);
          }
        }
      });
    }
    for (std::thread& w : writers)
      w.join();
  }
  // Flushed while the descriptor still leads to the file; lines left in the buffer would otherwise
  // land in the test's own output and be missing below.
  std::cout.flush();
  ASSERT_EQ(dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
  close(saved);
  std::set<std::string> expected;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < lines; ++i)
      expected.insert(line_of(t, i));
  }
  std::istringstream written(harness::read_file(path));
  std::size_t count = 0, whole = 0;
  for (std::string line; std::getline(written, line); ++count) {
    // A line is removed from the set when it is first seen, so it counts as whole just once. A cut
    // or doubled line raises `count` but not `whole`; both must come to 8 * 400 = 3200.
    if (expected.erase(line) == 1) ++whole;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(threads * lines));
  EXPECT_EQ(whole, static_cast<std::size_t>(threads * lines)) << "lines cut or doubled";
}

TEST(SshWatchStats, WritesTheFiguresAsTextAndAsPrometheusMetrics) {
  velkor::statistics manager;
  manager.bans = 3;
  manager.active = 2;
  ssh_watch::tool_counters tool;
  tool.lines = 40;
  // Counts one refused attempt under its status, which shows up as refused_file_error in the text
  // and as a label in the metrics.
  tool.count(velkor::ban_status::file_error);
  const auto figures = ssh_watch::statistics_of(manager, tool);
  const std::string text = ssh_watch::stats_text(figures);
  EXPECT_EQ(text.rfind("lines_read 40\nattempts_counted 0\nbans 3\nlifts 0\n", 0), 0u) << text;
  EXPECT_TRUE(contains(text, "\nrefused_file_error 1\n")) << text;
  const std::string metrics = ssh_watch::prometheus_text(figures);
  EXPECT_TRUE(contains(metrics, "# TYPE ssh_watch_bans_total counter\nssh_watch_bans_total 3\n"))
      << metrics;
  // A reason that never occurred is written with 0 and not left out, so the time series exists
  // from the first reading on.
  EXPECT_TRUE(contains(metrics,
                       "# TYPE ssh_watch_refused_total counter\n"
                       "ssh_watch_refused_total{reason=\"white_listed\"} 0\n"))
      << metrics;
  EXPECT_TRUE(contains(metrics, "ssh_watch_refused_total{reason=\"file_error\"} 1\n")) << metrics;
  EXPECT_TRUE(contains(metrics, "# TYPE ssh_watch_active_bans gauge\nssh_watch_active_bans 2\n"));
  // Eleven metrics with one HELP and one TYPE line each give 22 signs. The refusals are a single
  // metric with a label for the reason, so their lines share one such pair.
  EXPECT_EQ(std::count(metrics.begin(), metrics.end(), '#'), 2 * 11) << "one HELP, one TYPE each";

  harness::temp_dir dir;
  std::string error;
  ASSERT_TRUE(ssh_watch::write_atomically(dir / "ssh_watch.prom", metrics, error)) << error;
  EXPECT_EQ(harness::read_file(dir / "ssh_watch.prom"), metrics);
  // The directory holds just the finished file: the temporary one was renamed to it and nothing is
  // left over.
  EXPECT_EQ(harness::list_dir(dir.path()), strings{"ssh_watch.prom"});
  EXPECT_FALSE(ssh_watch::write_atomically(dir / "none/x.prom", metrics, error));
  // The message names the file that was asked for, not the temporary name the write had used.
  EXPECT_EQ(error, dir / "none/x.prom" + ": No such file or directory");
}

// In a directory that other accounts may write, the temporary file is one
// this write made: a name laid there beforehand (a file, a link to a file of
// the tool's) is neither written through nor taken over.
TEST(SshWatchStats, WritesTheMetricsThroughAFreshTemporaryFile) {
  harness::temp_dir dir;
  harness::write_file(dir / "victim", "precious\n");
  // A link under an easily guessed temporary name: writing through it would overwrite the victim.
  // The next file occupies the bare template name in the same way.
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "ssh_watch.prom.new").c_str()), 0);
  harness::write_file(dir / ".ssh_watch.prom.XXXXXX", "theirs\n");
  std::string error;
  // Three writes, so that a later one also has to replace the file of the one before and leave no
  // temporary file behind.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ssh_watch::write_atomically(dir / "ssh_watch.prom", "m 1\n", error)) << error;
  }
  EXPECT_EQ(harness::read_file(dir / "victim"), "precious\n");
  EXPECT_EQ(harness::read_file(dir / ".ssh_watch.prom.XXXXXX"), "theirs\n");
  EXPECT_EQ(harness::read_file(dir / "ssh_watch.prom"), "m 1\n");
  EXPECT_EQ(harness::list_dir(dir.path()),
            (strings{".ssh_watch.prom.XXXXXX", "ssh_watch.prom", "ssh_watch.prom.new", "victim"}));
  struct stat status {};
  ASSERT_EQ(stat((dir / "ssh_watch.prom").c_str(), &status), 0);
  // Other accounts have to be able to read the metrics, whoever collects them. The mask 07777
  // includes the setuid, setgid and sticky bits, which must be off.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

// The run's first line says what it rests on; a log that is not there yet is
// said once and waited for, and its first lines count once it appears.
TEST_F(SshWatchLive, SaysWhatItRunsOnAndWaitsForALogThatIsNotThereYet) {
  // The fixture has made the log, so it is removed before the start.
  ASSERT_EQ(unlink(log.c_str()), 0);
  start({"--white-list", "198.51.100.0/24", "--fail-limit", "2"});
  ASSERT_TRUE(eventually([&] { return contains(out(), "started: "); })) << out();
  EXPECT_TRUE(contains(out(), "started: firewall ufw, enforcing; log " + log +
                                  ", does not exist yet (read from its start once it appears); "
                                  "white list 3 entries; ban list " +
                                  db + ", 0 bans\n"))
      << out();
  // Opening the file to append creates it, so this is also the moment the log appears. Both lines
  // carry the same process id, one connection that failed twice, and still count as two failures.
  append(failure_line("203.0.113.5", 7) + failure_line("203.0.113.5", 7));
  EXPECT_TRUE(eventually([&] { return contains(out(), "action=ban address=203.0.113.5 "); }))
      << out();
  const tool_run run = stop();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "ssh_watch: " + log +
                         " does not exist yet; waiting for it, to read it from its start\n"
                         "ssh_watch: " +
                         log + " appeared; reading it\n");
}

// ufw inactive (Debian's state after its install): said at start, and each
// ban it stores is listed as recorded, not enforced, everywhere.
TEST_F(SshWatchLive, WarnsOfAnInactiveUfwAndListsItsBansAsNotEnforced) {
  // Both answers are set before the start, because the tool asks for the firewall's state then.
  firewall->answer("status", "Status: inactive\n");
  firewall->answer("prepend", "Rules updated\n");
  start();
  ASSERT_TRUE(eventually([&] { return contains(out(), "started: "); })) << out();
  EXPECT_TRUE(contains(out(), "started: firewall ufw, not enforcing: ufw is inactive; log "))
      << out();
  const tool_run ban = command({"--ban", "203.0.113.9"});
  // The ban is recorded but does not block anything yet, so the command ends with 1, not 0.
  EXPECT_EQ(ban.status, 1);
  EXPECT_TRUE(contains(ban.out, "recorded 203.0.113.9 but not enforced yet: ufw is inactive"))
      << ban.out;
  const tool_run table = command({"--list"});
  EXPECT_TRUE(contains(table.out, "\tmanual\t-\trecorded, not enforced\n")) << table.out;
  const tool_run json = command({"--list", "--json"});
  EXPECT_TRUE(contains(json.out, "\"origin\":\"\",\"enforced\":false}")) << json.out;
  const tool_run stats = command({"--stats"});
  // The ban counts as active and as unenforced at once: the second figure is a part of the first,
  // not an addition to it.
  EXPECT_TRUE(contains(stats.out, "\nactive_bans 1\nunenforced_bans 1\n")) << stats.out;
  const tool_run run = stop();
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(contains(run.err,
                       "ssh_watch: warning: ufw is inactive: bans are recorded, not "
                       "enforced, until the firewall enforces them\n"))
      << run.err;
}

// A metrics directory made after the start is written at the next write (the
// last is at stop); the missing directory was said once, with what happens.
TEST_F(SshWatchLive, WritesItsMetricsIntoADirectoryMadeAfterTheStart) {
  const std::string metrics = dir / "later/ssh_watch.prom";
  start({"--metrics-file", metrics});
  // The directory is made after the first failed attempt has been reported. Made earlier, it might
  // be there in time and the message would never come.
  ASSERT_TRUE(
      eventually([&] { return contains(harness::read_file(output / "tool.err"), "metrics"); }));
  ASSERT_EQ(mkdir((dir / "later").c_str(), 0755), 0);
  const tool_run run = stop();
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(contains(harness::read_file(metrics), "\nssh_watch_active_bans 0\n"));
  // Compared as a whole, so a second copy of the message would fail the test.
  EXPECT_EQ(run.err, "ssh_watch: metrics not written: " + metrics +
                         ": No such file or directory (tried again every minute: written once the "
                         "directory exists)\n");
  EXPECT_TRUE(contains(run.out, "metrics written again to " + metrics + "\n")) << run.out;
}

TEST_F(SshWatchLive, WritesItsMetricsFile) {
  start({"--metrics-file", dir / "ssh_watch.prom"});
  EXPECT_TRUE(eventually([&] { return harness::exists(dir / "ssh_watch.prom"); }));
  ASSERT_EQ(command({"--ban", "203.0.113.9"}).status, 0);
  // The file is written about once a minute, too seldom for a test to wait for. The write at the
  // stop is the one that holds the ban.
  EXPECT_EQ(stop().status, 0);
  EXPECT_TRUE(contains(harness::read_file(dir / "ssh_watch.prom"), "\nssh_watch_bans_total 1\n"));
}

// The socket on its own: a handler per client, silent clients cut off.
TEST(SshWatchControl, ServesClientsAtOnceAndCutsOffSilentOnes) {
  harness::temp_dir dir;
  const std::string path = dir / "s.sock";
  // Atomic because handlers of several clients run at the same time.
  std::atomic<int> served{0};
  ssh_watch::control_server server(
      path, [&](const std::string& request, const ssh_watch::reply_fn& reply) {
        ++served;
        if (request == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(800));
        reply("got " + request + "\n");
      });
  ASSERT_EQ(server.error(), "");
  std::string answer;
  std::thread slow([&] {
    std::string a;
    EXPECT_EQ(ssh_watch::ask(path, "slow", a), ssh_watch::ask_result::answered);
    EXPECT_EQ(a, "got slow\n");
  });
  // Gives the slow request time to reach its handler, which then still has about 700 ms to sleep.
  // An answer within 500 ms is thus possible just when the second client is not queued behind the
  // first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(ssh_watch::ask(path, "list", answer), ssh_watch::ask_result::answered);
  EXPECT_EQ(answer, "got list\n");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500))
      << "a slow handler delays no other client";
  slow.join();

  // A silent client is closed after control_server::request_ms.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  char byte;
  const auto opened = std::chrono::steady_clock::now();
  // recv gives 0 when the other side has closed the connection. A byte or an error would fail the
  // check.
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - opened,
            std::chrono::milliseconds(ssh_watch::control_server::request_ms + 1500));
  close(fd);
  // The slow request and the quick one. The silent client never sent a request, so the handler was
  // not called for it.
  EXPECT_EQ(served, 2);
  // Nothing listens at this path, which is told apart from a service that does not answer. This is
  // how a command knows that it has to work on the file.
  EXPECT_EQ(ssh_watch::ask(dir / "none.sock", "list", answer), ssh_watch::ask_result::no_server);
}

// A long request's progress lines keep the client waiting past its silence
// limit, reach it as they come and are not part of the answer.
TEST(SshWatchControl, ProgressLinesKeepTheClientWaiting) {
  harness::temp_dir dir;
  const std::string path = dir / "s.sock";
  ssh_watch::control_server server(path, [&](const std::string&, const ssh_watch::reply_fn& reply) {
    // Four steps of 150 ms take 600 ms, longer than the client's limit of 400 ms, but no single
    // pause is. The limit is thus on silence and starts anew with each progress line.
    for (std::size_t done = 1; done <= 4; ++done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      reply(ssh_watch::progress_line("lifted", done, 4));
    }
    reply("lifted 4 bans\n");
  });
  ASSERT_EQ(server.error(), "");
  std::string answer;
  std::vector<std::string> progress;
  EXPECT_EQ(ssh_watch::ask(path, "unban-all", answer, 400,
                           [&](const std::string& line) { progress.push_back(line); }),
            ssh_watch::ask_result::answered)
      << answer;
  EXPECT_EQ(answer, "lifted 4 bans\n");
  EXPECT_EQ(progress,
            (strings{"progress: lifted 1 of 4 bans\n", "progress: lifted 2 of 4 bans\n",
                     "progress: lifted 3 of 4 bans\n", "progress: lifted 4 of 4 bans\n"}));
}

// "unban-all" in transactions says after each how far it is.
TEST_F(SshWatchUnits, UnbanAllInBatchesSaysHowFarItIs) {
  auto manager = make(60, 10, 2);
  for (const char* ip : {"203.0.113.1", "203.0.113.2"})
    ASSERT_TRUE(manager->ban(ip));
  // With the last argument true, the handler lifts in batches and reports progress; with false it
  // names each lifted address, as the test of all requests shows.
  const ssh_watch::request_handler handler =
      ssh_watch::service_requests(*manager, counters, audit, true);
  std::string answer;
  handler("unban-all", [&](const std::string& text) {
    answer += text;
    return true;
  });
  // The fake firewall is ufw: a command, so a transaction, per ban.
  EXPECT_EQ(answer, "progress: lifted 1 of 2 bans\nprogress: lifted 2 of 2 bans\nlifted 2 bans\n");
}

// A transaction that waits (here a ufw command held) still sends a progress
// line every two seconds, so that the client keeps waiting.
TEST_F(SshWatchUnits, UnbanAllSaysItGoesOnWhileATransactionWaits) {
  auto manager = make(60, 10, 2);
  ASSERT_TRUE(manager->ban("203.0.113.1"));
  const ssh_watch::request_handler handler =
      ssh_watch::service_requests(*manager, counters, audit, true);
  // Lifting the ban deletes its rule, and that command now hangs until it is released, so the
  // handler has to report from beside the waiting work.
  firewall.hold("delete");
  // The reply runs on another thread than the check below, so both take this lock around `answer`.
  std::mutex m;
  std::string answer;
  std::thread asking([&] {
    handler("unban-all", [&](const std::string& text) {
      const std::lock_guard<std::mutex> lock(m);
      answer += text;
      return true;
    });
  });
  // The first sign of life is due after two seconds, well within the five that eventually() waits.
  // It says 0 of 1, as nothing is lifted yet.
  EXPECT_TRUE(eventually([&] {
    const std::lock_guard<std::mutex> lock(m);
    return contains(answer, "progress: lifted 0 of 1 bans\n");
  }));
  firewall.release("delete");
  asking.join();
  // No lock is needed here: the thread has been joined.
  EXPECT_TRUE(contains(answer, "progress: lifted 1 of 1 bans\nlifted 1 bans\n")) << answer;
}

// A "ban-stream BYTES" request reaches the handler whole, its body after its
// line however it was split on the way; one that does not come whole, or
// one while another is served, reaches no handler.
TEST(SshWatchControl, HandsABanStreamOnWholeAndOneAtATime) {
  harness::temp_dir dir;
  const std::string path = dir / "s.sock";
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::size_t> sizes;
  ssh_watch::control_server server(
      path, [&](const std::string& request, const ssh_watch::reply_fn& reply) {
        std::unique_lock<std::mutex> lock(m);
        sizes.push_back(request.size());
        // Waiting on the condition variable gives the lock back, so the test can look at `sizes`
        // while this handler is held. The word \"wait\" in a body is the signal to hold it.
        if (request.find("wait") != std::string::npos) cv.wait(lock, [&] { return release; });
        reply("done\n");
      });
  ASSERT_EQ(server.error(), "");
  std::string body;
  // Each line has 14 bytes, so 20000 of them make 280000, far more than arrives in one read. The
  // server has to gather the pieces.
  for (int i = 0; i < 20000; ++i)
    body += "203.0.113.1 0\n";
  std::string answer;
  ASSERT_EQ(
      ssh_watch::ask(path, "ban-stream " + std::to_string(body.size()), answer, 10000, {}, body),
      ssh_watch::ask_result::answered);
  EXPECT_EQ(answer, "done\n");
  // The handler saw one request: the line \"ban-stream 280000\" with its newline, 18 bytes,
  // followed by the whole body.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{std::string("ban-stream 280000\n").size() + 280000}));

  // The body cut short: the client gone, or a pause past the request's limit.
  EXPECT_EQ(ssh_watch::ask(path, "ban-stream 100", answer, 10000, {}, "203.0.113.1 0\n"),
            ssh_watch::ask_result::answered);
  EXPECT_EQ(answer, "not banned: the ban stream did not come whole\n");
  // The announced size is beyond what a stream may have, so the server does not wait for a body
  // and passes the line on like any other request.
  EXPECT_EQ(ssh_watch::ask(path, "ban-stream 99999999999", answer),
            ssh_watch::ask_result::answered);
  EXPECT_EQ(answer, "done\n") << "no stream: a request of its own, which the handler refuses";

  std::thread first([&] {
    std::string a;
    EXPECT_EQ(ssh_watch::ask(path, "ban-stream 5", a, 10000, {}, "wait\n"),
              ssh_watch::ask_result::answered);
    EXPECT_EQ(a, "done\n");
  });
  EXPECT_TRUE(eventually([&] {
    const std::lock_guard<std::mutex> lock(m);
    // The long stream, the line with the excessive size and the one now waiting. The stream that
    // was cut short is not among them, so three calls mean that the handler is busy with \"wait\".
    return sizes.size() == 3;
  }));
  EXPECT_EQ(ssh_watch::ask(path, "ban-stream 14", answer, 10000, {}, "203.0.113.1 0\n"),
            ssh_watch::ask_result::answered);
  EXPECT_EQ(answer, "not banned: another ban stream is being banned; try again once it ends\n");
  {
    // Set under the lock the handler uses for its condition. Otherwise the change could fall
    // between its check and its sleep, and the wake-up below would be missed.
    const std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(ssh_watch::ask(path, "ban-stream 14", answer, 10000, {}, "203.0.113.1 0\n"),
            ssh_watch::ask_result::answered);
  EXPECT_EQ(answer, "done\n") << "the next one, once the first has ended";
}

// A ban stream is read whole before anything is banned: its lines in the
// form the request carries, or the first bad line named exactly.
TEST(SshWatchControl, ReadsABanStreamAndNamesItsFirstBadLine) {
  // One input and what should come of it. `networks` says whether an IPv6 network is accepted in
  // place of an address; just one of `text` and `error` can be filled.
  struct stream_case {
    std::string input;
    bool networks;
    std::string text;   // the request's body, when good
    std::string error;  // else the fault
  };
  // One byte more than the longest line allowed, 255.
  const std::string too_long(256, '1');
  const std::vector<stream_case> cases = {
      {"203.0.113.1\n\n  # a comment\n203.0.113.2 5  # five minutes\r\n", false,
       "203.0.113.1 7\n203.0.113.2 5\n", ""},
      {"::ffff:198.51.100.1\t 30\n2001:DB8::1\n", false, "198.51.100.1 30\n2001:db8::1 7\n", ""},
      {"", false, "", ""},
      {"2001:db8:1::7/64\n", true, "2001:db8:1::/64 7\n", ""},
      {"2001:db8:1::7/64\n", false, "", "input:1: '2001:db8:1::7/64': not an address"},
      {"203.0.113.1\n203.0.113.300 5\n203.0.113.3\n", false, "",
       "input:2: '203.0.113.300 5': not an address"},
      {"203.0.113.1 0\n", false, "",
       "input:1: '203.0.113.1 0': MINUTES is not a whole number from 1 to 1000000"},
      {"203.0.113.1 1000001\n", false, "",
       "input:1: '203.0.113.1 1000001': MINUTES is not a whole number from 1 to 1000000"},
      {"203.0.113.1 5m\n", false, "",
       "input:1: '203.0.113.1 5m': MINUTES is not a whole number from 1 to 1000000"},
      {"# list\n203.0.113.1 5 6\n", false, "",
       "input:2: '203.0.113.1 5 6': more than ADDRESS [MINUTES]"},
      {"203.0.113.1,203.0.113.2\n", false, "",
       "input:1: '203.0.113.1,203.0.113.2': not an address"},
      {"203.0.113.1\n" + too_long + "\n", false, "", "input:2: longer than 255 bytes"},
  };
  for (const stream_case& c : cases) {
    std::istringstream in(c.input);
    // Starts at a value that no good case gives, so a count that was never set would be noticed,
    // even for the empty input.
    std::size_t count = 99;
    std::string error;
    const std::optional<std::string> text =
        ssh_watch::read_ban_stream(in, "input", c.networks, 7, count, error);
    EXPECT_EQ(text.value_or("(none)"), c.error.empty() ? c.text : "(none)") << c.input;
    EXPECT_EQ(error, c.error) << c.input;
    if (!text) continue;
    EXPECT_EQ(count, static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n')));
    // What the client sends, the running tool takes.
    const std::optional<std::vector<ssh_watch::stream_entry>> entries =
        ssh_watch::decode_ban_stream(*text);
    ASSERT_TRUE(entries) << *text;
    EXPECT_EQ(entries->size(), count);
  }
  // The running tool checks the body again: only the form the client sends.
  for (const char* body :
       {"203.0.113.1\n", "203.0.113.1 5", "203.0.113.01 5\n", "203.0.113.1  5\n",
        "203.0.113.1 1000001\n", "2001:DB8::1 5\n", "host.example 5\n", "203.0.113.1 -5\n"}) {
    // Each body breaks the strict form in one way: no minutes, no newline at the end, a leading
    // zero, two blanks, too many minutes, capital letters, a name, a negative number. Accepting
    // any of them would give one address several spellings.
    EXPECT_FALSE(ssh_watch::decode_ban_stream(body)) << body;
  }
  std::string many;
  // The loop includes the limit itself, so it writes one address more than is allowed.
  for (std::size_t i = 0; i <= ssh_watch::max_stream_addresses; ++i)
    many += "203.0.113.1\n";
  std::istringstream in(many);
  std::size_t count = 0;
  std::string error;
  EXPECT_FALSE(ssh_watch::read_ban_stream(in, "input", false, 0, count, error));
  EXPECT_EQ(error, "input: more than 1000000 addresses");
}

// "ban-stream" bans in batches, says how far it is after each, and tells
// what each address came to; a body of another form bans nothing.
TEST_F(SshWatchUnits, TheServiceBansAStreamAndSaysHowFarItIs) {
  auto manager = make(60, 10, 2);
  manager->add_white_list("192.0.2.0/24");
  ASSERT_TRUE(manager->ban("203.0.113.2"));
  // The fake firewall refuses this one address and takes the others, so a single stream can
  // succeed in part.
  firewall.answer("prepend", "203.0.113.4", "ERROR: Could not update running firewall\n");
  // The request carries the exact byte count of its body, as the client would send it. The minutes
  // may be 0 here, for the service's own length, although a user's input line may not say 0.
  const auto ask = [](const ssh_watch::request_handler& handler, const std::string& body) {
    std::string answer;
    handler("ban-stream " + std::to_string(body.size()) + "\n" + body,
            [&](const std::string& text) {
              answer += text;
              return true;
            });
    return answer;
  };
  const ssh_watch::request_handler handler =
      ssh_watch::service_requests(*manager, counters, audit, false);
  // One address of each kind: new, already banned and white-listed. None of them is a failure, so
  // the last line begins with \"done\".
  EXPECT_EQ(ask(handler, "203.0.113.1 5\n203.0.113.2 0\n192.0.2.7 0\n"),
            "progress: banned 1 of 3 addresses\nprogress: banned 2 of 3 addresses\n"
            "progress: banned 3 of 3 addresses\n"
            "done: 3 addresses: 1 banned, 1 already banned, 1 white-listed, 0 already blocked by "
            "a rule of the operator\n");
  EXPECT_TRUE(manager->is_banned("203.0.113.1"));
  // One refused address turns the closing word into \"failed\", names the address with its cause,
  // and still counts the one that was banned.
  const std::string failed = ask(handler, "203.0.113.3 0\n203.0.113.4 0\n");
  EXPECT_TRUE(contains(failed, "\nnot banned 203.0.113.4: ")) << failed;
  EXPECT_TRUE(contains(failed,
                       "\nfailed: 1 of 2 addresses not banned; 1 banned, 0 already "
                       "banned, 0 white-listed, 0 already blocked by a rule of the "
                       "operator\n"))
      << failed;
  EXPECT_TRUE(contains(out.str(), "action=refuse address=192.0.2.7 reason=white-listed"))
      << out.str();
  EXPECT_TRUE(contains(out.str(), "action=refuse address=203.0.113.4 reason=firewall-refused"))
      << out.str();
  EXPECT_EQ(ask(handler, "203.0.113.5 0\n203.0.113.6\n"),
            "not banned: the ban stream is not ADDRESS MINUTES lines\n");
  EXPECT_FALSE(manager->is_banned("203.0.113.5")) << "a bad line bans nothing";

  // With nftables, a batch is one call of the manager: one progress line.
  const ssh_watch::request_handler batched =
      ssh_watch::service_requests(*manager, counters, audit, true);
  EXPECT_EQ(ask(batched, "203.0.113.7 0\n203.0.113.8 0\n"),
            "progress: banned 2 of 2 addresses\ndone: 2 addresses: 2 banned, 0 already banned, "
            "0 white-listed, 0 already blocked by a rule of the operator\n");
}

// The requests of the socket against a ban manager of the fake firewall.
TEST_F(SshWatchUnits, TheServiceAnswersEachRequest) {
  auto manager = make(60, 10, 2);
  manager->add_white_list("192.0.2.0/24");
  const ssh_watch::request_handler handler =
      ssh_watch::service_requests(*manager, counters, audit, false);
  const auto ask = [&](const std::string& request) {
    std::string answer;
    handler(request, [&](const std::string& text) {
      answer += text;
      return true;
    });
    return answer;
  };
  EXPECT_EQ(ask("ban 203.0.113.9 5"), "banned 203.0.113.9 for 5 minutes\n");
  EXPECT_EQ(ask("ban 203.0.113.10"), "banned 203.0.113.10 for 60 minutes\n");
  EXPECT_EQ(ask("ban 192.0.2.1"), "not banned 192.0.2.1: white-listed\n");
  // The answer to \"list\" is in the form that passes between the tool and its command, so it is
  // read with the same function the command uses.
  const std::vector<velkor::_ban> bans = ssh_watch::decode_bans(ask("list"));
  ASSERT_EQ(bans.size(), 2u);
  for (const velkor::_ban& ban : bans) {
    // The five minutes of the request are 300 seconds; the other ban takes the manager's 60
    // minutes, 3600 seconds.
    EXPECT_EQ(ban.duration, ban.ip == "203.0.113.9" ? 300 : 3600) << ban.ip;
    EXPECT_EQ(ban.reason, "manual");
  }
  EXPECT_TRUE(contains(ask("stats"), "\nbans 2\n"));
  EXPECT_EQ(ask("unban 203.0.113.9"), "lifted 203.0.113.9\n");
  EXPECT_EQ(ask("unban 203.0.113.9"), "not banned 203.0.113.9\n");
  EXPECT_EQ(ask("unban-all"), "lifted 203.0.113.10\nlifted 1 bans\n");
  // Wrong requests of each kind: an unknown word, a missing or excess argument, zero minutes, a
  // number with a letter behind it, a host name and nothing at all. They all get the same answer
  // and change nothing.
  for (const char* bad : {"reboot", "ban", "ban 203.0.113.9 0", "ban 203.0.113.9 5x",
                          "ban host.example", "unban 203.0.113.9 5", "list all", ""}) {
    EXPECT_EQ(ask(bad), "unknown request\n") << bad;
  }
}

// The main loop on a followed file that is rotated between two failures.
TEST_F(SshWatchUnits, TheLoopBansFromAFileRotatedUnderIt) {
  auto manager = make(60, 10, 3);
  const std::string log = dir / "auth.log";
  harness::write_file(log, "");
  const std::unique_ptr<ssh_watch::log_source> source =
      ssh_watch::open_followed_file(log, false, 5);
  ASSERT_EQ(source->error(), "");
  std::ostringstream err;
  auto w = watch(*manager);
  pipe_control control;
  int status = -1;
  std::thread loop([&] { status = ssh_watch::run(*source, *w, control, err); });

  // Each temporary stream is closed at the end of its statement, so the two lines are in the file
  // before it is renamed. The limit is 3, so a ban needs these two and the one in the new file: a
  // line lost in the rotation would leave it out.
  std::ofstream(log, std::ios::app)
      << failure_line("203.0.113.5", 100) << failure_line("203.0.113.5", 101);
  ASSERT_EQ(rename(log.c_str(), (dir / "auth.log.1").c_str()), 0);
  std::ofstream(log, std::ios::app) << failure_line("203.0.113.5", 102);
  firewall.wait_for_calls(1);
  control.stop_now();
  loop.join();
  // `status` is set by the other thread and may be read only after the join.
  EXPECT_EQ(status, 0) << err.str();
  EXPECT_TRUE(contains(out.str(), "action=ban address=203.0.113.5 ")) << out.str();
  EXPECT_EQ(firewall.ufw_calls(), strings{"prepend deny from 203.0.113.5 to any comment fendrix"});
  manager->on_event(nullptr);
}

// The followed file, read line by line: each step's lines are written before
// next() is asked, so no call waits.
class SshWatchFollow : public testing::Test {
 protected:
  void append(const std::string& text) { std::ofstream(path, std::ios::app) << text; }
  // Waits for the next line without a way to stop it (-1), so a line the source misses would hang
  // the test and not fail it.
  std::string next() {
    ssh_watch::log_entry entry;
    EXPECT_EQ(source->next(entry, -1), ssh_watch::next_result::entry) << source->error();
    return entry.text;
  }
  void open(bool from_start) {
    // Replaces the former source, so a test may open the same file again from another place. It is
    // polled every 5 ms.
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
  // The second line has no newline yet and must not be handed out as \"tw\". The source keeps the
  // piece until the rest comes.
  append("one\ntw");
  EXPECT_EQ(next(), "one");
  // Renamed: what the old file still gets before the new one appears is read.
  ASSERT_EQ(rename(path.c_str(), (dir / "auth.log.1").c_str()), 0);
  // The rest of the broken line goes to the renamed file, again without a newline. The end of that
  // file completes it, so \"two\" comes out before the first line of the new one.
  std::ofstream(dir / "auth.log.1", std::ios::app) << "o";
  append("three\n");
  EXPECT_EQ(next(), "two");
  EXPECT_EQ(next(), "three");
  // Copied and truncated in place.
  append("four, a long line that the truncated file's new content is shorter than\n");
  EXPECT_EQ(next(), "four, a long line that the truncated file's new content is shorter than");
  // The file keeps its identity and is emptied, as copy-and-truncate rotation does. The new
  // content is shorter than what was read before, so the file's size lies below the old position,
  // which gives the change away.
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  append("five\n");
  EXPECT_EQ(next(), "five");
  // Removed and created again.
  ASSERT_EQ(unlink(path.c_str()), 0);
  append("six\n");
  EXPECT_EQ(next(), "six");
}

TEST_F(SshWatchFollow, WaitsUntilStoppedAndRefusesWhatIsNoRegularFile) {
  harness::write_file(path, "");
  open(false);
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  std::thread stopper([&] {
    // The pause lets next() fall asleep first, so that the test is about waking it and not about a
    // stop that was there from the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(write(stop[1], "x", 1), 1);
  });
  ssh_watch::log_entry entry;
  EXPECT_EQ(source->next(entry, stop[0]), ssh_watch::next_result::stopped);
  stopper.join();
  close(stop[0]);
  close(stop[1]);

  EXPECT_EQ(ssh_watch::open_followed_file(dir.path(), false)->error(),
            dir.path() + ": not a regular file");
}

// A log that does not exist yet (a fresh system's) is waited for, and all
// it holds once it appears is new: it is read from its start.
TEST_F(SshWatchFollow, WaitsForAMissingFileAndReadsItFromItsStart) {
  for (const std::string& missing : {path, dir / "later/auth.log"}) {
    auto waiting = ssh_watch::open_followed_file(missing, false, 5);
    ASSERT_EQ(waiting->error(), "") << missing;
    // waiting() holds as long as the file has not appeared, and a missing file is no error:
    // error() stays empty. Both must change back by themselves once lines are read.
    EXPECT_TRUE(waiting->waiting());
    mkdir((dir / "later").c_str(), 0700);
    std::ofstream(missing) << "first\nsecond\n";
    ssh_watch::log_entry entry;
    ASSERT_EQ(waiting->next(entry, -1), ssh_watch::next_result::entry) << missing;
    EXPECT_EQ(entry.text, "first");
    ASSERT_EQ(waiting->next(entry, -1), ssh_watch::next_result::entry);
    EXPECT_EQ(entry.text, "second");
    EXPECT_FALSE(waiting->waiting());
  }
}

TEST(SshWatchJournal, SaysSoWhenThereIsNoJournal) {
  // Where journald runs, the journal can be opened and the message tested here never comes, so
  // there is nothing to check.
  if (access("/run/systemd/journal/socket", F_OK) == 0) {
    GTEST_SKIP() << "journald runs here: reading it needs sshd's own entries";
  }
  harness::temp_dir dir;
  const std::string error = ssh_watch::open_journal(dir / "bans.db.cursor")->error();
  EXPECT_EQ(error.rfind("the systemd journal is not running", 0), 0u) << error;
  // No --log is given, so the tool takes its default, the journal, and must end with the same
  // message that the source gave.
  const tool_run run = run_tool({"--db", dir / "bans.db"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ssh_watch: " + error + "\n");
}

// Journal files made by systemd-journal-remote from entries in journald's
// export format, so the fields that journald itself sets can be chosen.
class SshWatchJournalFiles : public testing::Test {
 protected:
  void SetUp() override {
    // On a build server a missing helper is a failure, so these tests cannot drop out unseen.
    // Elsewhere they are skipped.
    if (access(journal_remote, X_OK) != 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "missing " << journal_remote;
      GTEST_SKIP() << "missing " << journal_remote << " (Debian package systemd-journal-remote)";
    }
  }

  // Writes entries "UNIT COMM PID MESSAGE" one second apart into journal file `name`.
  void write_journal(const std::string& name, const strings& entries) {
    std::string text;
    for (const std::string& entry : entries) {
      // Splits off the first three words and takes the rest of the line as the message, blanks
      // included.
      std::istringstream words(entry);
      std::string unit, comm, pid;
      words >> unit >> comm >> pid;
      std::string message;
      std::getline(words >> std::ws, message);
      // Counted up before use and never reset, so the first entry is at 1700000001 and a second
      // file goes on where the first ended. Entries of a later file thus come after the saved
      // cursor.
      ++second;
      // One field a line and an empty line after each entry, as the export format wants. The real
      // time is in microseconds, hence the six zeros. Each entry names itself sshd in
      // SYSLOG_IDENTIFIER, so that this name cannot be what tells them apart.
      text += "__REALTIME_TIMESTAMP=" + std::to_string(second) +
              "000000\n__MONOTONIC_TIMESTAMP=" + std::to_string(second) +
              "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n" + "_SYSTEMD_UNIT=" + unit +
              "\n_COMM=" + comm + "\n_PID=" + pid + "\nSYSLOG_IDENTIFIER=sshd\nMESSAGE=" + message +
              "\n\n";
    }
    harness::write_file(dir / "in.export", text);
    // The converter's own messages are dropped and its exit status is printed, so \"0\" and a
    // newline is all that may come back.
    ASSERT_EQ(velkor::exec(std::string(journal_remote) + " --output='" + (journals + "/" + name) +
                           "' '" + (dir / "in.export") + "' 2>/dev/null; echo $?"),
              "0\n");
  }

  // What one source opened on the journal files reads: "PID WHEN MESSAGE" each.
  strings read_all() {
    // The cursor file stays the same for every call in a test, so each call goes on after the last
    // entry of the one before, as a restarted tool would.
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
    // The loop ends with the first result that is no entry, which is the stop sent after half a
    // second.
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
  // Entries 102 to 104 each fall short in the unit, in the command or in both. What remains is
  // sshd in ssh.service and sshd-session in sshd.service, so both names of the unit and of the
  // program are accepted.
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
  // Nothing was written since the last read, so nothing may be read twice: a repeated failure
  // would count again towards a ban.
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
  // the programs of ExecStart and ExecReload exist.
  std::string unit = harness::read_file(SSH_WATCH_SERVICE);
  const std::string installed = SSH_WATCH_INSTALLED;
  for (const std::string setting : {"ExecStart=", "ExecReload="}) {
    // The blank after the path makes sure that the whole path matches, and not the beginning of a
    // longer name.
    const std::size_t at = unit.find(setting + installed + " ");
    ASSERT_NE(at, std::string::npos) << setting << "\n" << unit;
    unit.replace(at + setting.size(), installed.size(), SSH_WATCH);
  }
  // Each setting has to be a full line of the unit. RestartPreventExitStatus=2 belongs to the exit
  // code that the option tests expect for configuration errors: without it, systemd would restart
  // a tool that cannot start.
  for (const char* setting :
       {"After=network.target ufw.service nftables.service", "Restart=on-failure",
        "RestartPreventExitStatus=2", "ExecReload=" SSH_WATCH " --check $SSH_WATCH_OPTIONS",
        "ExecReload=/bin/kill -HUP $MAINPID", "StateDirectory=ssh_watch"}) {
    EXPECT_NE(unit.find(std::string("\n") + setting + "\n"), std::string::npos) << setting;
  }
  // A network namespace of its own would put every ban into an empty firewall.
  EXPECT_EQ(unit.find("PrivateNetwork"), std::string::npos);
  harness::temp_dir dir;
  harness::write_file(dir / "ssh_watch.service", unit);
  // systemd-analyze is silent when it finds nothing to complain about, so the line with the status
  // has to be the whole output; a mere warning would fail the test too.
  const std::string output = velkor::exec("systemd-analyze verify --man=no '" +
                                          dir / "ssh_watch.service" + "' 2>&1; echo status $?");
  EXPECT_EQ(output, "status 0\n");
}

}  // namespace
