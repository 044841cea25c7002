// The ban manager against the real sudo and ufw, inside the private firewall
// sandbox (scripts/sandbox); the worker runs on the virtual clock.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exec.h"
#include "fendrix.h"
#include "firewall.h"
#include "harness.h"
#include "virtual_clock.h"

namespace {

using strings = std::vector<std::string>;

std::string sh(const std::string& cmd) {
  return velkor::exec(cmd + " 2>&1");
}

// The numbered rules of `ufw status numbered`, blanks folded:
// "[ 1] Anywhere DENY IN A # fendrix".
strings rules() {
  strings found;
  std::istringstream in(sh("ufw status numbered"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[", 0) != 0) continue;
    std::istringstream words(line);
    std::string folded;
    for (std::string word; words >> word;)
      folded += (folded.empty() ? "" : " ") + word;
    found.push_back(folded);
  }
  return found;
}

// The rules of ufw's user input chain in iptables-save (or ip6tables-save) order.
strings chain(const std::string& save, const std::string& name) {
  strings found;
  std::istringstream in(sh(save));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-A " + name + " ", 0) == 0) found.push_back(line);
  }
  return found;
}

using addresses = std::set<std::string>;

// The source of an iptables rule line "-A CHAIN -s A[/N] -j DROP", or "".
std::string dropped_source(const std::string& line) {
  const std::size_t from = line.find(" -s ");
  const std::string drop = " -j DROP";
  if (from == std::string::npos || line.size() < drop.size() ||
      line.compare(line.size() - drop.size(), drop.size(), drop) != 0) {
    return "";
  }
  const std::string source = line.substr(from + 4, line.find(' ', from + 4) - from - 4);
  return source.substr(0, source.find('/'));
}

// The addresses that ufw denies, in three views: as `ufw status` shows them,
// as its saved rules (what the next reload restores) hold them, and as the
// live chains hold them. A lost update shows as a difference between them.
addresses denied_in_status() {
  addresses found;
  std::istringstream in(sh("ufw status"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (word == "DENY" && words >> word) found.insert(word);
    }
  }
  return found;
}

addresses denied_in_saved_rules() {
  addresses found;
  for (const char* file : {"/etc/ufw/user.rules", "/etc/ufw/user6.rules"}) {
    std::istringstream in(harness::read_file(file));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("-A ufw", 0) == 0 && !dropped_source(line).empty())
        found.insert(dropped_source(line));
    }
  }
  return found;
}

addresses denied_live() {
  addresses found;
  for (const auto& [save, name] : {std::pair{"iptables-save", "ufw-user-input"},
                                   std::pair{"ip6tables-save", "ufw6-user-input"}}) {
    for (const std::string& line : chain(save, name)) {
      if (!dropped_source(line).empty()) found.insert(dropped_source(line));
    }
  }
  return found;
}

// The addresses the ban list file names.
addresses named_in(const std::string& db) {
  addresses found;
  std::istringstream in(harness::file_bans(db));
  for (std::string line; std::getline(in, line);)
    found.insert(line.substr(0, line.rfind('-')));
  return found;
}

addresses ips_of(const std::vector<velkor::_ban>& bans) {
  addresses found;
  for (const velkor::_ban& entry : bans)
    found.insert(entry.ip);
  return found;
}

// `count` addresses numbered from `first` on, alternately 203.0.113.N and
// 2001:db8::N, N from 1 so that each is in its canonical form.
strings some_addresses(int first, int count) {
  strings made;
  for (int i = first; i < first + count; ++i) {
    const std::string n = std::to_string(i / 2 + 1);
    made.push_back(i % 2 == 0 ? "203.0.113." + n : "2001:db8::" + n);
  }
  return made;
}

// Bans each of `ips` from a thread of its own, all released at once, while
// `meanwhile` runs on this thread; the addresses whose ban returned true.
addresses ban_at_once(
    velkor::fendrix& manager, const strings& ips, const std::function<void()>& meanwhile = [] {}) {
  std::promise<void> go;
  const std::shared_future<void> released = go.get_future().share();
  std::vector<std::future<bool>> results;
  for (const std::string& ip : ips) {
    results.push_back(std::async(std::launch::async, [&manager, released, ip] {
      released.wait();
      return manager.ban(ip);
    }));
  }
  go.set_value();
  meanwhile();
  addresses banned;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (results[i].get()) banned.insert(ips[i]);
  }
  return banned;
}

// Becomes tests/ban_process.cpp banning `ips` on `db`, its standard output in
// the file `output`.
[[noreturn]] void become_ban_process(const std::string& db, const strings& ips,
                                     const std::string& output) {
  strings words{FENDRIX_BAN_PROCESS, db};
  words.insert(words.end(), ips.begin(), ips.end());
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0 && dup2(fd, 1) == 1) execv(argv[0], argv.data());
  _exit(127);
}

// tests/ban_process.cpp started in the background; killed when it has not
// been waited for.
class ban_process {
 public:
  ban_process(const std::string& db, const strings& ips, const std::string& output) {
    pid_ = fork();
    if (pid_ == 0) become_ban_process(db, ips, output);
  }
  ~ban_process() { kill_now(); }
  ban_process(const ban_process&) = delete;
  ban_process& operator=(const ban_process&) = delete;

  // Its exit status once it has ended; -1 when a signal ended it.
  int wait() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void kill_now() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
};

// The addresses a ban_process output file reports banned.
addresses reported_in(const std::string& output) {
  addresses found;
  std::istringstream in(harness::read_file(output));
  for (std::string ip, result; in >> ip >> result;) {
    if (result == "true") found.insert(ip);
  }
  return found;
}

// The lock directory that every process of the library shares.
std::string lock_dir() {
  return velkor::internal::default_setup().lock_dir;
}

// `command` run by the account nobody through sh, in the background and in a
// session of its own; its process group, to end it with.
std::string as_nobody_in_background(const std::string& command) {
  const std::string pid =
      sh("setsid setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '" + command +
         "' </dev/null >/dev/null 2>&1 & echo $!");
  return pid.substr(0, pid.find('\n'));
}

// The built-in setup with another time limit while it lives, so that a
// command waiting for the lock gives up sooner.
class time_limit {
 public:
  explicit time_limit(int seconds) {
    velkor::internal::firewall_setup setup = velkor::internal::default_setup();
    setup.time_limit = seconds;
    velkor::internal::set_firewall_setup(setup);
  }
  ~time_limit() { velkor::internal::set_firewall_setup(velkor::internal::default_setup()); }
  time_limit(const time_limit&) = delete;
  time_limit& operator=(const time_limit&) = delete;
};

bool ufw_runs() {
  for (const std::string& name : harness::list_dir("/proc")) {
    if (name.find_first_not_of("0123456789") == std::string::npos &&
        harness::read_file("/proc/" + name + "/cmdline").find("/usr/sbin/ufw") !=
            std::string::npos) {
      return true;
    }
  }
  return false;
}

// Waits, a minute at most, until ufw runs (`running`) or runs no more. A ufw
// whose parent was killed goes on to its end.
void wait_until_ufw_runs(bool running) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ufw_runs() != running && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(running ? 1 : 20));
}

class Firewall : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("FENDRIX_SANDBOX") == nullptr) GTEST_SKIP() << "runs only in scripts/sandbox";
    sh("ufw --force reset && ufw --force enable && rm -rf '" + lock_dir() + "'");
    ASSERT_TRUE(rules().empty());
  }

  harness::manager make(unsigned ban_minutes = 1) {
    return harness::make_manager(ban_minutes, 30, 3, db);
  }

  harness::temp_dir dir;
  const std::string db = dir / "fendrix.db";
};

TEST_F(Firewall, BansGoFirstInTheirFamilyAndAreLiftedWhenDue) {
  sh("ufw allow 22/tcp");
  auto manager = make();
  ASSERT_TRUE(manager->ban("203.0.113.7"));
  ASSERT_TRUE(manager->ban("2001:db8::7"));
  EXPECT_EQ(rules(),
            (strings{"[ 1] Anywhere DENY IN 203.0.113.7 # fendrix", "[ 2] 22/tcp ALLOW IN Anywhere",
                     "[ 3] Anywhere (v6) DENY IN 2001:db8::7 # fendrix",
                     "[ 4] 22/tcp (v6) ALLOW IN Anywhere (v6)"}));
  EXPECT_EQ(chain("iptables-save", "ufw-user-input").front(),
            "-A ufw-user-input -s 203.0.113.7/32 -j DROP");
  EXPECT_EQ(chain("ip6tables-save", "ufw6-user-input").front(),
            "-A ufw6-user-input -s 2001:db8::7/128 -j DROP");
  EXPECT_EQ(harness::file_bans(db), harness::as_file(manager->bans()));
  EXPECT_EQ(manager->bans().size(), 2u);

  vclock::advance(60);
  EXPECT_TRUE(manager->bans().empty());
  EXPECT_EQ(rules(),
            (strings{"[ 1] 22/tcp ALLOW IN Anywhere", "[ 2] 22/tcp (v6) ALLOW IN Anywhere (v6)"}));
  EXPECT_EQ(chain("iptables-save", "ufw-user-input").size(), 1u);
  // Only successful deletes rewrite the file.
  EXPECT_EQ(harness::file_bans(db), "");
}

TEST_F(Firewall, BansIntoAnEmptyRuleSetOfEitherFamily) {
  auto manager = make();
  EXPECT_TRUE(manager->ban("2001:db8::9"));
  EXPECT_TRUE(manager->ban("203.0.113.9"));
  EXPECT_TRUE(manager->ban("2001:db8::10"));
  EXPECT_EQ(rules(), (strings{"[ 1] Anywhere DENY IN 203.0.113.9 # fendrix",
                              "[ 2] Anywhere (v6) DENY IN 2001:db8::10 # fendrix",
                              "[ 3] Anywhere (v6) DENY IN 2001:db8::9 # fendrix"}));
}

TEST_F(Firewall, TheNextObjectLiftsTheBansThatTheLastOneLeft) {
  {
    auto first = make(2);
    ASSERT_TRUE(first->ban("203.0.113.7"));
    ASSERT_TRUE(first->ban("2001:db8::7"));
    vclock::advance(60);
  }
  EXPECT_EQ(rules().size(), 2u) << "bans not yet due outlive their object";
  auto second = make(2);
  EXPECT_EQ(second->bans().size(), 2u);
  vclock::advance(60);
  EXPECT_TRUE(rules().empty());
  EXPECT_EQ(harness::file_bans(db), "");
}

// ufw reads its rules before it takes its own lock: commands that overlap
// each report success and all but one of their rules are lost.
TEST_F(Firewall, BansFromManyThreadsAtOnceAllLand) {
  auto manager = make();
  const strings asked = some_addresses(0, 16);
  const addresses banned = ban_at_once(*manager, asked);
  EXPECT_EQ(banned, addresses(asked.begin(), asked.end()));
  EXPECT_EQ(denied_in_status(), banned);
  EXPECT_EQ(denied_in_saved_rules(), banned);
  EXPECT_EQ(denied_live(), banned);
  EXPECT_EQ(ips_of(manager->bans()), banned);
  EXPECT_EQ(harness::file_bans(db), harness::as_file(manager->bans()));
}

TEST_F(Firewall, BansDuringASweepLandAndTheLiftedOnesGo) {
  auto manager = make(2);
  for (const std::string& ip : some_addresses(0, 8))
    ASSERT_TRUE(manager->ban(ip));
  vclock::advance(60);
  // The first eight are due at the next sweep; the new ones, two minutes later.
  const addresses banned = ban_at_once(*manager, some_addresses(8, 8), [] { vclock::advance(60); });
  EXPECT_EQ(banned.size(), 8u);
  EXPECT_EQ(denied_in_status(), banned);
  EXPECT_EQ(denied_in_saved_rules(), banned);
  EXPECT_EQ(denied_live(), banned);
  EXPECT_EQ(ips_of(manager->bans()), banned);
  EXPECT_EQ(harness::file_bans(db), harness::as_file(manager->bans()));
}

TEST_F(Firewall, TwoProcessesBanningAtOnceLoseNoRule) {
  harness::temp_dir other;
  const std::string dbs[] = {db, other / "fendrix.db"};
  ban_process first(dbs[0], some_addresses(0, 8), dir / "first.out");
  ban_process second(dbs[1], some_addresses(8, 8), dir / "second.out");
  ASSERT_EQ(first.wait(), 0);
  ASSERT_EQ(second.wait(), 0);
  addresses banned = reported_in(dir / "first.out");
  EXPECT_EQ(named_in(dbs[0]), banned);
  const addresses banned_too = reported_in(dir / "second.out");
  EXPECT_EQ(named_in(dbs[1]), banned_too);
  banned.insert(banned_too.begin(), banned_too.end());
  EXPECT_EQ(banned.size(), 16u);
  EXPECT_EQ(denied_in_status(), banned);
  EXPECT_EQ(denied_in_saved_rules(), banned);
  EXPECT_EQ(denied_live(), banned);
}

// The ufw of a killed process goes on, and must still keep the next
// process's command from overlapping it.
TEST_F(Firewall, ACommandOutlivingItsKilledProcessStillRunsAlone) {
  harness::temp_dir other;
  ban_process killed(db, {"203.0.113.1"}, dir / "killed.out");
  wait_until_ufw_runs(true);
  killed.kill_now();
  ban_process next(other / "fendrix.db", {"203.0.113.2"}, dir / "next.out");
  ASSERT_EQ(next.wait(), 0);
  wait_until_ufw_runs(false);
  EXPECT_EQ(denied_live(), (addresses{"203.0.113.1", "203.0.113.2"}));
  EXPECT_EQ(denied_in_saved_rules(), denied_live());
  EXPECT_EQ(denied_in_status(), denied_live());
}

// What another account may try on the lock: none of it may keep a ban of
// root's from landing at once, and the lock stays a directory of root's that
// no other account may open. "@L@" stands for the lock's path.
TEST_F(Firewall, NoOtherAccountCanHoldMakeReplaceOrRemoveTheLock) {
  struct hostile_case {
    const char* what;
    bool made_before;  // root has used the lock before the account acts
    std::string command;
  };
  const hostile_case cases[] = {
      {"holds it", true, "flock -s @L@ sleep 15"},
      {"makes it first and holds it", false, "touch @L@; flock @L@ sleep 15"},
      {"makes it first as a directory", false, "mkdir -m 0777 @L@"},
      {"makes it first as a link to /etc/shadow", false, "ln -s /etc/shadow @L@"},
      {"replaces it by a directory", true, "rm -rf @L@; mkdir -m 0777 @L@"},
      {"replaces it by a link to /etc/shadow", true, "rm -rf @L@; ln -s /etc/shadow @L@"},
      {"removes it", true, "rm -rf @L@"},
  };
  const time_limit limit(5);  // a ban waits 10 s for the lock, then fails
  const std::string ip = "203.0.113.7";
  for (const hostile_case& c : cases) {
    auto manager = make();
    if (c.made_before) {
      ASSERT_TRUE(manager->ban(ip)) << c.what;
      ASSERT_TRUE(manager->lift(ip)) << c.what;
    }
    std::string command = c.command;
    for (std::size_t at; (at = command.find("@L@")) != std::string::npos;)
      command.replace(at, 3, lock_dir());
    const std::string group = as_nobody_in_background(command);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager->ban(ip)) << "when the account " << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    EXPECT_EQ(denied_live(), addresses{ip}) << c.what;
    struct stat info {};
    ASSERT_EQ(lstat(lock_dir().c_str(), &info), 0) << c.what;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.what;
    EXPECT_EQ(info.st_uid, 0u) << c.what;
    EXPECT_EQ(info.st_mode & 0027, 0u) << c.what;
    EXPECT_TRUE(manager->lift(ip)) << c.what;
    sh("kill -- -" + group + "; rm -rf '" + lock_dir() + "'");
  }
}

// An administrator who clears /run/lock, or the lock's files, while commands
// run: a newcomer that locked a new file would run beside the command that
// holds the old one, and ufw would lose one of their rules.
TEST_F(Firewall, RemovingTheLocksFilesWhileCommandsRunLetsNoneOverlap) {
  harness::temp_dir other;
  std::atomic<bool> done{false};
  std::thread remover([&] {
    const std::string lock = "'" + lock_dir() + "'";
    while (!done) {
      sh("{ rm -f " + lock + "; rm -rf /run/lock/* " + lock + "/*; } 2>/dev/null");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ban_process first(db, some_addresses(0, 8), dir / "first.out");
  ban_process second(other / "fendrix.db", some_addresses(8, 8), dir / "second.out");
  const int statuses[] = {first.wait(), second.wait()};
  done = true;
  remover.join();
  ASSERT_EQ(statuses[0], 0);
  ASSERT_EQ(statuses[1], 0);
  addresses banned = reported_in(dir / "first.out");
  const addresses banned_too = reported_in(dir / "second.out");
  banned.insert(banned_too.begin(), banned_too.end());
  EXPECT_EQ(banned.size(), 16u);
  EXPECT_EQ(denied_in_status(), banned);
  EXPECT_EQ(denied_in_saved_rules(), banned);
  EXPECT_EQ(denied_live(), banned);
}

// A lock that others could open, or that is not the directory it should be,
// is refused with its reason, and nothing runs.
TEST_F(Firewall, ALockThatIsNotARootOnlyDirectoryIsRefusedWithItsReason) {
  struct bad_lock {
    std::string made_by;  // the shell command that makes it, "@L@" for its path
    std::string reason;
  };
  const bad_lock cases[] = {
      {"touch @L@", "cannot open lock directory @L@: not a directory"},
      {"mkdir -m 0750 @L@.real && ln -s @L@.real @L@",
       "cannot open lock directory @L@: not a directory"},
      {"mkdir -m 0755 @L@",
       "lock directory @L@ is mode 0755: other accounts could hold the lock "
       "(chmod 0750 @L@)"},
      {"mkdir -m 0770 @L@",
       "lock directory @L@ is mode 0770: other accounts could hold the lock "
       "(chmod 0750 @L@)"},
      {"mkdir -m 0750 @L@ && chown nobody @L@",
       "lock directory @L@ is owned by uid 65534, not by root"},
  };
  auto manager = make();
  for (const bad_lock& c : cases) {
    std::string made_by = c.made_by, reason = c.reason;
    for (std::string* text : {&made_by, &reason}) {
      for (std::size_t at; (at = text->find("@L@")) != std::string::npos;)
        text->replace(at, 3, lock_dir());
    }
    sh(made_by);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(manager->ban("203.0.113.7")) << made_by;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] " + reason + "\n") << made_by;
    EXPECT_TRUE(rules().empty()) << made_by;
    sh("rm -rf '" + lock_dir() + "' '" + lock_dir() + ".real'");
  }
}

// An account that is not root may use the lock only through its group; else
// its ban fails at once, naming the lock.
TEST_F(Firewall, AnAccountOutsideTheLocksGroupIsToldSo) {
  const uid_t nobody = 65534;
  ASSERT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
  const std::string output = dir / "output";
  const std::string as_root = " (as root: install -d -m 0750 " + lock_dir() + ")";
  for (const bool made : {false, true}) {
    if (made) sh("install -d -m 0750 '" + lock_dir() + "'");
    EXPECT_TRUE(harness::as_unprivileged([&]() -> bool {
      alarm(20);
      become_ban_process(db, {"203.0.113.7"}, output);
    }));
    const std::string reason =
        made ? "cannot open lock directory " + lock_dir() + ": Permission denied"
             : "cannot make lock directory " + lock_dir() + ": Permission denied" + as_root;
    EXPECT_EQ(harness::read_file(output), "[ERROR] " + reason + "\n203.0.113.7 false\n");
  }
  EXPECT_TRUE(rules().empty());
}

// Every rule of the library carries its comment: deletes leave an
// operator's own rule of the same source alone, and the list of our own
// rules leaves out every rule of the operator's.
TEST_F(Firewall, TheLibrarysOwnRulesAreMarkedListedAndDeletedAlone) {
  using velkor::internal::delete_rule;
  using velkor::internal::insert_rule;
  using velkor::internal::rule_answer;
  sh("ufw deny from 198.51.100.1 && ufw deny from 198.51.100.2 comment 'by hand' && "
     "ufw deny from 198.51.100.3 to any port 22 comment fendrix && "
     "ufw deny from 2001:db8:5::/48");
  const strings ours{"203.0.113.7", "2001:db8::7", "2001:db8:1::/64", "192.0.2.0/24"};
  for (const std::string& source : ours)
    EXPECT_EQ(insert_rule(source), rule_answer::changed) << source;
  EXPECT_EQ(sh("ufw show added | grep 203.0.113.7"),
            "ufw deny from 203.0.113.7 comment 'fendrix'\n");
  bool ok = false;
  std::vector<std::string> listed = velkor::internal::list_own_rules(ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(addresses(listed.begin(), listed.end()), addresses(ours.begin(), ours.end()));

  // ufw skips an insert of the operator's source, whose rule stays the operator's.
  EXPECT_EQ(insert_rule("198.51.100.1"), rule_answer::unchanged);
  EXPECT_EQ(delete_rule("198.51.100.1"), rule_answer::unchanged);
  EXPECT_EQ(delete_rule("198.51.100.2"), rule_answer::unchanged);
  EXPECT_EQ(delete_rule("2001:db8:5::/48"), rule_answer::unchanged);
  EXPECT_EQ(delete_rule("2001:db8:1::/64"), rule_answer::changed);
  EXPECT_EQ(delete_rule("192.0.2.0/24"), rule_answer::changed);
  listed = velkor::internal::list_own_rules(ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(listed, (strings{"203.0.113.7", "2001:db8::7"}));
  EXPECT_EQ(denied_in_status(), (addresses{"198.51.100.1", "198.51.100.2", "198.51.100.3",
                                           "2001:db8:5::/48", "203.0.113.7", "2001:db8::7"}));
}

// Two objects on one file would each write back their own list, and the bans
// of the one that wrote first would outlive every restart.
TEST_F(Firewall, ASecondLiveObjectOnTheSameFileIsRefused) {
  auto first = make();
  ASSERT_TRUE(first->ban("203.0.113.7"));
  const std::string before = harness::read_file(db);
  vclock::manager second;
  EXPECT_THROW(second = make(), std::runtime_error) << "in the same process";
  ban_process elsewhere(db, {"203.0.113.8"}, dir / "out");
  EXPECT_EQ(elsewhere.wait(), 2) << "in another process";
  EXPECT_EQ(harness::read_file(db), before);
  EXPECT_EQ(denied_in_status(), addresses{"203.0.113.7"});
  first.reset();
  EXPECT_EQ(ips_of(make()->bans()), addresses{"203.0.113.7"}) << "once the first has ended";
}

TEST_F(Firewall, TheOperatorsOwnRulesAreNeitherRecordedNorLifted) {
  sh("ufw deny from 203.0.113.50 && ufw deny from 2001:db8::50 comment 'by hand'");
  const addresses own{"203.0.113.50", "2001:db8::50"};
  auto manager = make();
  for (const std::string& ip : own) {
    EXPECT_FALSE(manager->ban(ip)) << ip;
    EXPECT_FALSE(manager->is_banned(ip)) << ip;
    EXPECT_FALSE(manager->lift(ip)) << ip;
  }
  EXPECT_TRUE(manager->bans().empty());
  EXPECT_EQ(harness::file_bans(db), "");
  vclock::advance(120);
  EXPECT_EQ(denied_in_status(), own);
}

// A second rule would be refused, and the first ban's lift would cut the
// second one short.
TEST_F(Firewall, ABanOfAnAddressBannedAlreadyRestartsItsTime) {
  auto manager = make(2);
  ASSERT_TRUE(manager->ban("203.0.113.7"));
  vclock::advance(60);
  EXPECT_TRUE(manager->ban("203.0.113.7"));
  const std::string restarted = "203.0.113.7-" + std::to_string(vclock::now()) + "\n";
  EXPECT_EQ(harness::as_file(manager->bans()), restarted);
  EXPECT_EQ(harness::file_bans(db), restarted);
  EXPECT_EQ(rules(), strings{"[ 1] Anywhere DENY IN 203.0.113.7 # fendrix"});
  vclock::advance(60);
  EXPECT_EQ(denied_in_status(), addresses{"203.0.113.7"}) << "when the first ban would have ended";
  vclock::advance(60);
  EXPECT_TRUE(rules().empty());
  EXPECT_EQ(harness::file_bans(db), "");
}

TEST_F(Firewall, BansWhoseRuleIsGoneLeaveTheFileWhenLifted) {
  harness::write_file(db, "198.51.100.1-100\n");  // due, with no rule in the firewall
  auto manager = make();
  ASSERT_TRUE(manager->ban("203.0.113.7"));
  sh("ufw delete deny from 203.0.113.7 to any comment fendrix");
  EXPECT_TRUE(manager->lift("203.0.113.7")) << "by hand";
  EXPECT_EQ(harness::file_bans(db), "198.51.100.1-100\n");
  vclock::advance(60);
  EXPECT_TRUE(manager->bans().empty()) << "by the sweep";
  EXPECT_EQ(harness::file_bans(db), "");
}

// ufw takes "::ffff:203.0.113.9" as an IPv6 rule, which IPv4 traffic never meets.
TEST_F(Firewall, AnIPv4MappedAddressIsBannedAsTheIPv4AddressItStandsFor) {
  auto manager = make();
  ASSERT_TRUE(manager->ban("::ffff:203.0.113.9"));
  EXPECT_EQ(rules(), strings{"[ 1] Anywhere DENY IN 203.0.113.9 # fendrix"});
  EXPECT_EQ(harness::read_file(db), "203.0.113.9-" + std::to_string(vclock::now()) + "\n");
  EXPECT_TRUE(manager->is_banned("203.0.113.9"));
  EXPECT_TRUE(manager->lift("::ffff:203.0.113.9"));
  EXPECT_TRUE(rules().empty());
}

// An inactive ufw writes the rule to its saved rules ("Rules updated") and
// enforces it from the next enable on.
TEST_F(Firewall, ABanMadeWhileTheFirewallIsInactiveIsLiftedAllTheSame) {
  auto manager = make();
  sh("ufw disable");
  manager->ban("203.0.113.8");
  sh("ufw --force enable");
  vclock::advance(60);
  EXPECT_TRUE(denied_in_status().empty());
  EXPECT_TRUE(denied_live().empty());
}

// What is recorded is not what holds while ufw is inactive: such bans say so
// until ufw enforces them again.
TEST_F(Firewall, BansOfAnInactiveUfwAreRecordedAsNotEnforcedUntilItIsEnabled) {
  auto manager = make();
  ASSERT_TRUE(manager->ban("203.0.113.10"));
  EXPECT_EQ(manager->enforcing(), "");
  sh("ufw disable");
  EXPECT_EQ(manager->ban(velkor::ban_request{"203.0.113.11"}).status,
            velkor::ban_status::kept_unenforced);
  EXPECT_EQ(manager->enforcing(), "ufw is inactive");
  EXPECT_EQ(manager->stats().unenforced, 2u);
  for (const velkor::_ban& ban : manager->bans())
    EXPECT_FALSE(ban.enforced) << ban.ip;
  sh("ufw --force enable");
  EXPECT_EQ(manager->enforcing(), "");
  manager->restore();
  EXPECT_EQ(manager->stats().unenforced, 0u);
  for (const velkor::_ban& ban : manager->bans())
    EXPECT_TRUE(ban.enforced) << ban.ip;
  EXPECT_EQ(denied_live(), (addresses{"203.0.113.10", "203.0.113.11"}));
}

// ufw tells nobody of a rule deleted by hand, or of a reset: the sweep after
// it sees its saved rules changed and puts the bans back, once ufw enforces
// again.
TEST_F(Firewall, ARuleDeletedByHandOrAResetComesBackWithinASweep) {
  auto manager = make(60);
  ASSERT_TRUE(manager->ban("203.0.113.30"));
  ASSERT_TRUE(manager->ban("203.0.113.31"));
  sh("ufw --force delete 1");
  ASSERT_EQ(denied_live().size(), 1u);
  vclock::advance(60);
  EXPECT_EQ(denied_live(), (addresses{"203.0.113.30", "203.0.113.31"}));
  EXPECT_EQ(manager->stats().restored, 1u);

  sh("ufw --force reset");
  vclock::advance(60);
  EXPECT_EQ(manager->stats().unenforced, 2u) << "ufw is inactive after a reset";
  sh("ufw --force enable");
  vclock::advance(60);
  EXPECT_EQ(denied_live(), (addresses{"203.0.113.30", "203.0.113.31"}));
  EXPECT_EQ(manager->stats().unenforced, 0u);
  const velkor::statistics s = manager->stats();
  EXPECT_EQ(s.restored, 3u);
}

// A ban list kept across a change of --firewall: what the firewall of before
// holds moves to the one in use, both ways, and nothing stays behind.
TEST_F(Firewall, SwitchingTheFirewallMovesEveryBanAndLeavesNothingBehind) {
  velkor::options nft;
  nft.backend = velkor::firewall::nftables;
  const auto elements = [] {
    addresses found;
    for (const char* set : {"v4", "v6"}) {
      std::istringstream in(sh(std::string("nft list set inet fendrix ") + set));
      for (std::string word; in >> word;) {
        if (word.find_first_of(".:") != std::string::npos && word.find('{') == std::string::npos &&
            std::isdigit(static_cast<unsigned char>(word.back())))
          found.insert(word.back() == ',' ? word.substr(0, word.size() - 1) : word);
      }
    }
    return found;
  };
  const addresses banned{"203.0.113.20", "2001:db8::20"};
  auto manager = make(60);
  for (const std::string& ip : banned)
    ASSERT_TRUE(manager->ban(ip));
  ASSERT_EQ(denied_live(), banned);
  manager.reset();

  manager = harness::make_manager(60, 30, 3, db, nft);
  EXPECT_TRUE(rules().empty()) << "no ufw rule is left";
  EXPECT_EQ(elements(), banned);
  EXPECT_EQ(manager->enforcing(), "");
  EXPECT_EQ(ips_of(manager->bans()), banned);
  manager.reset();

  manager = make(60);
  EXPECT_EQ(denied_live(), banned);
  EXPECT_NE(sh("nft list table inet fendrix").find("No such file"), std::string::npos)
      << "the table goes with its last element";
  EXPECT_TRUE(manager->lift("203.0.113.20"));
  EXPECT_EQ(denied_live(), addresses{"2001:db8::20"});
}

// A service's ban is one rule per port, each marked; a second service's ban
// of the address adds its ports; a restart lifts them by what the ban list
// kept, and the lift takes exactly them, never an operator's rule of the
// same address or port.
TEST_F(Firewall, AServiceBanDeniesEachOfItsPortsAndItsLiftTakesExactlyThoseRules) {
  sh("ufw deny from 203.0.113.60 to any port 22 proto tcp && "
     "ufw deny from 203.0.113.7 to any port 8080 proto tcp comment 'by hand'");
  const strings own = rules();
  ASSERT_EQ(own.size(), 2u);
  const auto services = [](velkor::fendrix& m) {
    m.set_service("sshd", 60, 30, 3, {22, 2222});
    m.set_service("web", 60, 30, 3, {443});
  };
  auto manager = make(60);
  services(*manager);
  ASSERT_TRUE(manager->ban(velkor::ban_request{"203.0.113.7", 0, "failures", "", "sshd"}).ok());
  ASSERT_TRUE(manager->ban(velkor::ban_request{"2001:db8::7", 0, "failures", "", "sshd"}).ok());
  EXPECT_EQ(rules(), (strings{"[ 1] 2222/tcp DENY IN 203.0.113.7 # fendrix",
                              "[ 2] 22/tcp DENY IN 203.0.113.7 # fendrix",
                              "[ 3] 22/tcp DENY IN 203.0.113.60",
                              "[ 4] 8080/tcp DENY IN 203.0.113.7 # by hand",
                              "[ 5] 2222/tcp DENY IN 2001:db8::7 # fendrix",
                              "[ 6] 22/tcp DENY IN 2001:db8::7 # fendrix"}));
  ASSERT_TRUE(manager->ban(velkor::ban_request{"203.0.113.7", 0, "failures", "", "web"}).ok());
  EXPECT_EQ(rules().front(), "[ 1] 443/tcp DENY IN 203.0.113.7 # fendrix");
  EXPECT_EQ(rules().size(), 7u);
  EXPECT_NE(harness::read_file(db + ".meta").find(" failures - web 22,443,2222\n"),
            std::string::npos);
  // One port's rule deleted by hand comes back within a sweep.
  const auto unnumbered = [] {
    std::set<std::string> found;
    for (const std::string& rule : rules())
      found.insert(rule.substr(rule.find(']') + 2));
    return found;
  };
  const std::set<std::string> whole = unnumbered();
  sh("ufw --force delete 2");
  ASSERT_EQ(rules().size(), 6u);
  vclock::advance(60);
  EXPECT_EQ(manager->stats().restored, 1u);
  EXPECT_EQ(unnumbered(), whole);

  manager.reset();
  manager = make(60);
  EXPECT_TRUE(manager->lift("203.0.113.7"));
  EXPECT_TRUE(manager->lift("2001:db8::7"));
  EXPECT_EQ(rules(), own);

  // A ban of every port takes the place of the port rules.
  services(*manager);
  ASSERT_TRUE(manager->ban(velkor::ban_request{"203.0.113.7", 0, "failures", "", "sshd"}).ok());
  ASSERT_TRUE(manager->ban(velkor::ban_request{"203.0.113.7", 0, "manual"}).ok());
  EXPECT_EQ(rules().front(), "[ 1] Anywhere DENY IN 203.0.113.7 # fendrix");
  EXPECT_EQ(rules().size(), 3u);
  vclock::advance(3600);
  EXPECT_EQ(rules(), own);
}

// The switch between firewalls moves a ban of some ports as that: its port
// rules become port elements, and back.
TEST_F(Firewall, SwitchingTheFirewallMovesABanOfSomePortsAsItsPorts) {
  velkor::options nft;
  nft.backend = velkor::firewall::nftables;
  auto manager = make(60);
  manager->set_service("sshd", 60, 30, 3, {22, 2222});
  ASSERT_TRUE(manager->ban(velkor::ban_request{"203.0.113.21", 0, "failures", "", "sshd"}).ok());
  ASSERT_EQ(rules().size(), 2u);
  manager.reset();

  testing::internal::CaptureStdout();
  manager = harness::make_manager(60, 30, 3, db, nft);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("moved 1 ban from ufw to nftables"),
            std::string::npos);
  EXPECT_TRUE(rules().empty()) << "no ufw rule is left";
  const std::string tcp = sh("nft list set inet fendrix v4_tcp");
  EXPECT_NE(tcp.find("203.0.113.21 . 22 "), std::string::npos) << tcp;
  EXPECT_NE(tcp.find("203.0.113.21 . 2222 "), std::string::npos) << tcp;
  EXPECT_EQ(sh("nft list set inet fendrix v4").find("203.0.113.21"), std::string::npos);
  manager.reset();

  manager = make(60);
  EXPECT_EQ(rules(), (strings{"[ 1] 2222/tcp DENY IN 203.0.113.21 # fendrix",
                              "[ 2] 22/tcp DENY IN 203.0.113.21 # fendrix"}));
  EXPECT_NE(sh("nft list table inet fendrix").find("No such file"), std::string::npos);
  EXPECT_TRUE(manager->lift("203.0.113.21"));
  EXPECT_TRUE(rules().empty());
}

// Without -n, sudo would wait on the terminal for a password for ever. A
// process of its own, since whether to use sudo is settled once per process.
TEST_F(Firewall, WithoutASudoersEntryABanFailsAtOnceWithSudosMessage) {
  const uid_t nobody = 65534;
  ASSERT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
  sh("install -d -m 0750 -g nogroup '" + lock_dir() + "'");
  const std::string output = dir / "output";
  EXPECT_TRUE(harness::as_unprivileged([&]() -> bool {
    alarm(20);  // a hang ends the process, and the test fails
    become_ban_process(db, {"203.0.113.7"}, output);
  }));
  const std::string printed = harness::read_file(output);
  EXPECT_NE(printed.find("sudo: a password is required\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("203.0.113.7 false\n"), std::string::npos) << printed;
  EXPECT_TRUE(rules().empty());
  EXPECT_EQ(harness::file_bans(db), "");
}

TEST_F(Firewall, ALiftByHandRemovesTheRuleAtOnce) {
  auto manager = make(60);
  ASSERT_TRUE(manager->ban("203.0.113.1"));
  ASSERT_TRUE(manager->ban("2001:db8::1"));
  EXPECT_TRUE(manager->lift("::ffff:203.0.113.1"));
  EXPECT_FALSE(manager->is_banned("203.0.113.1"));
  EXPECT_TRUE(manager->is_banned("2001:db8::1"));
  const addresses left{"2001:db8::1"};
  EXPECT_EQ(denied_in_status(), left);
  EXPECT_EQ(denied_in_saved_rules(), left);
  EXPECT_EQ(denied_live(), left);
  EXPECT_EQ(named_in(db), left);
  EXPECT_FALSE(manager->lift("203.0.113.1"));
}

// README's sudoers entry and lock group for an account that is not root, in
// a private /etc/sudoers.d of this sandbox: the ban, the list of the
// library's rules and the lift all go through sudo.
TEST_F(Firewall, ThroughSudoWithTheDocumentedSudoersEntryBansAndLifts) {
  ASSERT_EQ(sh("mount -t tmpfs -o mode=0755 fendrix-sudoers /etc/sudoers.d && echo mounted"),
            "mounted\n");
  harness::write_file("/etc/sudoers.d/fendrix",
                      "nobody ALL=(root) NOPASSWD: "
                      "/usr/sbin/ufw prepend deny from * to any comment fendrix, "
                      "/usr/sbin/ufw delete deny from * to any comment fendrix, "
                      "/usr/sbin/ufw show added, /usr/sbin/ufw status\n");
  ASSERT_EQ(chmod("/etc/sudoers.d/fendrix", 0440), 0);
  sh("install -d -m 0750 -g nogroup '" + lock_dir() + "'");
  const uid_t nobody = 65534;
  ASSERT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
  const auto as_nobody = [&](const strings& args, const std::string& output) {
    return harness::as_unprivileged([&]() -> bool {
      alarm(60);
      become_ban_process(db, args, output);
    });
  };
  EXPECT_TRUE(as_nobody({"203.0.113.7"}, dir / "ban.out"));
  EXPECT_EQ(harness::read_file(dir / "ban.out"), "203.0.113.7 true\n");
  EXPECT_EQ(denied_live(), addresses{"203.0.113.7"});
  EXPECT_EQ(named_in(db), addresses{"203.0.113.7"});
  EXPECT_TRUE(harness::as_unprivileged([] {
    velkor::internal::set_firewall_setup(velkor::internal::default_setup());  // sudo, now
    bool ok = false;
    return velkor::internal::list_own_rules(ok) == strings{"203.0.113.7"} && ok &&
           velkor::internal::ufw_inactive_reason().empty();
  }));
  EXPECT_TRUE(as_nobody({"--lift", "203.0.113.7"}, dir / "lift.out"));
  EXPECT_EQ(harness::read_file(dir / "lift.out"), "203.0.113.7 true\n");
  EXPECT_TRUE(denied_live().empty());
  EXPECT_TRUE(denied_in_saved_rules().empty());
  EXPECT_EQ(harness::file_bans(db), "");
  sh("umount /etc/sudoers.d");
}

// A banning process killed at random moments, again and again, on one ban
// list file; a ufw it started may still finish after it. Set
// FENDRIX_CRASH_SEED to repeat a run. About 40 seconds: a test of its own.
using FirewallCrash = Firewall;

TEST_F(FirewallCrash, KilledBanningProcessesLeaveNoRuleTheFileDoesNotName) {
  const char* given = std::getenv("FENDRIX_CRASH_SEED");
  const unsigned seed = given != nullptr ? std::stoul(given) : std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> lifetime_ms(0, 1200);
  constexpr int rounds = 30;
  std::size_t reported = 0;
  for (int round = 0; round < rounds; ++round) {
    ban_process child(db, some_addresses(16 * round, 16), dir / "out");
    std::this_thread::sleep_for(std::chrono::milliseconds(lifetime_ms(rng)));
    child.kill_now();
    reported += reported_in(dir / "out").size();
  }
  wait_until_ufw_runs(false);
  // A command still running when its process died overlaps the next
  // process's commands unless the lock outlives the process: the rule one of
  // them adds survives only in the live chain, which no lift can reach.
  EXPECT_EQ(denied_live(), denied_in_saved_rules()) << "seed " << seed;

  addresses denied = denied_in_status();
  for (const addresses& more : {denied_in_saved_rules(), denied_live()})
    denied.insert(more.begin(), more.end());
  const addresses named = named_in(db);
  strings unnamed;
  for (const std::string& ip : denied) {
    if (named.count(ip) == 0) unnamed.push_back(ip);
  }
  std::printf("crash: seed %u, %d kills, %zu bans reported, %zu rules, %zu entries in the file\n",
              seed, rounds, reported, denied.size(), named.size());
  EXPECT_EQ(unnamed, strings{}) << "seed " << seed;
  EXPECT_GE(denied.size(), reported);

  auto manager = make(0);
  vclock::advance(60);
  EXPECT_TRUE(manager->bans().empty());
  EXPECT_EQ(harness::file_bans(db), "");
  EXPECT_TRUE(denied_in_status().empty());
  EXPECT_TRUE(denied_in_saved_rules().empty());
  EXPECT_TRUE(denied_live().empty());
}

#ifdef FENDRIX_SSH_WATCH
TEST_F(Firewall, SshWatchBansTheAddressThatFailedTooOftenButNotTheWhiteListedOne) {
  const std::string output =
      velkor::exec("'" FENDRIX_SSH_WATCH "' --log - --fail-minutes 1000000 --db '" + db +
                   "' 192.0.2.10 < '" FENDRIX_AUTH_LOG "'");
  EXPECT_EQ(output.rfind("restored 0 bans\nstarted: firewall ufw, enforcing; log standard input, "
                         "readable; white list 3 entries; ban list " +
                             db +
                             ", 0 bans\naction=ban address=203.0.113.5 reason=failed-password "
                             "duration=3600 due=",
                         0),
            0u)
      << output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 3) << output;
  EXPECT_EQ(rules(), strings{"[ 1] Anywhere DENY IN 203.0.113.5 # fendrix"});
  EXPECT_EQ(harness::read_file(db).rfind("203.0.113.5-", 0), 0u);
}

// Polls `done` every 50 ms for ten seconds at most.
bool within_ten_seconds(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

// ssh_watch as a service: it follows a log file, and --list and --unban reach
// it through its control socket while it runs.
TEST_F(Firewall, SshWatchListsAndLiftsABanWhileItRuns) {
  const std::string log = dir / "auth.log";
  const std::string tool = "'" FENDRIX_SSH_WATCH "' --db '" + db + "'";
  harness::write_file(log, "");
  const std::string pid =
      sh(tool + " --fail-limit 2 --log '" + log + "' >'" + (dir / "watch.out") + "' & echo $!");
  const std::string fds = "/proc/" + pid.substr(0, pid.find('\n')) + "/fd";
  ASSERT_TRUE(within_ten_seconds([&] {
    for (const std::string& fd : harness::list_dir(fds)) {
      char target[4096] = {};
      if (readlink((fds + "/" + fd).c_str(), target, sizeof target - 1) > 0 && target == log)
        return true;
    }
    return false;
  })) << "ssh_watch does not follow "
      << log;
  // Stamped with the real time, as sshd's lines are: older ones count for nothing.
  sh("for port in 5001 5002; do echo \"$(date '+%b %e %H:%M:%S') host sshd[7$port]: Failed "
     "password for root from 203.0.113.5 port $port ssh2\"; done >>'" +
     log + "'");
  ASSERT_TRUE(within_ten_seconds([&] {
    return harness::read_file(dir / "watch.out").find("\naction=ban address=203.0.113.5 ") !=
           std::string::npos;
  })) << harness::read_file(dir / "watch.out");
  EXPECT_EQ(denied_live(), addresses{"203.0.113.5"});

  // The running tool holds the ban list's lock: these can only go through its socket.
  EXPECT_EQ(sh(tool + " --list").rfind("203.0.113.5\t", 0), 0u);
  EXPECT_EQ(sh(tool + " --unban 203.0.113.5; echo status $?"), "lifted 203.0.113.5\nstatus 0\n");
  EXPECT_TRUE(denied_in_status().empty());
  EXPECT_TRUE(denied_live().empty());
  EXPECT_EQ(sh(tool + " --list"), "");
  EXPECT_EQ(sh(tool + " --unban 203.0.113.5; echo status $?"),
            "not banned 203.0.113.5\nstatus 1\n");
  sh("kill " + pid.substr(0, pid.find('\n')));
  EXPECT_TRUE(within_ten_seconds([&] { return harness::list_dir(fds).empty(); }));
}
#endif

// The driver with the real clock: about 202 seconds.
TEST(FirewallDemo, BansTheSecondAddressAndLiftsItAtTheSecondSweep) {
  if (std::getenv("FENDRIX_SANDBOX") == nullptr) GTEST_SKIP() << "runs only in scripts/sandbox";
  using std::chrono::seconds;
  harness::temp_dir dir;
  auto output = std::async(std::launch::async, [&] {
    return velkor::exec("cd '" + dir.path() + "' && '" FENDRIX_DEMO "'; echo status $?");
  });
  const strings banned{"[ 1] Anywhere DENY IN 192.168.77.2 # fendrix"};
  std::this_thread::sleep_for(seconds(10));
  EXPECT_EQ(rules(), banned) << "after the ban";
  std::this_thread::sleep_for(seconds(80));
  EXPECT_EQ(rules(), banned) << "after the first sweep";
  std::this_thread::sleep_for(seconds(60));
  EXPECT_TRUE(rules().empty()) << "after the second sweep";
  EXPECT_EQ(output.get(), "0\n1\nstatus 0\n");
  EXPECT_EQ(harness::file_bans(dir / "fendrix.db"), "");
}

}  // namespace
