/*
 * Checks how addresses become bans and how bans end, with a fake firewall that records commands
 * and gives set answers, and a virtual clock that the tests move. A ban goes from its text to one
 * canonical address, then to a line in the ban list file, then to a ufw prepend whose output
 * decides the outcome. Once the clock passes the ban's length, a sweep runs the delete and drops
 * the entry if the rule is gone. Tests therefore compare the list in memory, the file and the
 * commands. A file takes one live object, so one manager ends before the next opens it.
 */
#include "fendrix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "virtual_clock.h"

namespace velkor {

// Compares the address and the start alone, so two bans that differ in length, reason or service
// are equal to the checks below. It stands in the type's own namespace because std::vector's
// comparison finds it there, by argument-dependent lookup.
bool operator==(const _ban& a, const _ban& b) {
  return a.ip == b.ip && a.banned_at == b.banned_at;
}

// GoogleTest finds this through the type's namespace too, and prints a ban in the file's
// address-time form when a check fails.
void PrintTo(const _ban& entry, std::ostream* out) {
  *out << entry.ip << '-' << entry.banned_at;
}

}  // namespace velkor

namespace {

using harness::read_file;
using harness::write_file;
using strings = std::vector<std::string>;

using Fendrix = harness::fixture;

const std::string v4 = "203.0.113.7";
const std::string v6 = "2001:db8::7";

// The whole output has to equal one known line, line feed included: "Rule added" without its end
// is refused, and so is a known line with another before it.
TEST_F(Fendrix, BanSucceedsOnlyOnTheInsertSuccessLines) {
  using velkor::ban_status;
  struct output_case {
    std::string output;
    ban_status status;
  };
  const output_case cases[] = {
      {"Rule added\n", ban_status::banned},
      {"Rule inserted\n", ban_status::banned},
      {"Rule added (v6)\n", ban_status::banned},
      {"Rule inserted (v6)\n", ban_status::banned},
      {"Rule added", ban_status::refused},
      {"Rule added\r\n", ban_status::refused},
      {"Rule inserted\nRule inserted\n", ban_status::refused},
      {"WARN: rules reloaded\nRule inserted\n", ban_status::refused},
      {"", ban_status::refused},
      // A rule that was there before the library's ban is the operator's.
      {"Skipping inserting existing rule\n", ban_status::operator_rule},
      {"Skipping inserting existing rule (v6)\n", ban_status::operator_rule},
      // An inactive ufw stores the rule: enforced once enabled, so lifted when due.
      {"Rules updated\n", ban_status::kept_unenforced},
      {"Rules updated (v6)\n", ban_status::kept_unenforced},
      {"Rule deleted\n", ban_status::refused},
      {"ERROR: Invalid position '1'\n", ban_status::refused},
  };
  for (const std::string& ip : {v4, v6}) {
    for (const output_case& c : cases) {
      // Each case gets its own directory and firewall, so the recorded commands and the file hold
      // this case's ban alone.
      harness::temp_dir work;
      harness::fake_firewall fake;
      fake.answer("prepend", c.output);
      auto manager = harness::make_manager(1, 30, 3, work / "fendrix.db");
      const velkor::ban_outcome outcome = manager->ban(harness::request(ip));
      EXPECT_EQ(outcome.status, c.status) << ip << " answered " << testing::PrintToString(c.output);
      EXPECT_EQ(outcome.message.empty(), outcome.ok()) << outcome.message;
      EXPECT_EQ(fake.sudo_calls(), strings{fake.sudo_call("prepend deny from " + ip + " to any comment fendrix")});
      EXPECT_EQ(fake.ufw_calls(), strings{"prepend deny from " + ip + " to any comment fendrix"});
      // A refused ban, or a rule that was there already, leaves no entry.
      const bool kept = outcome.ok() || c.status == ban_status::kept_unenforced;
      EXPECT_EQ(manager->bans().size(), kept ? 1u : 0u);
      // A refused ban can leave its line in the file with a lifting line after it, so file_bans
      // compares what the lines add up to, not the raw text.
      EXPECT_EQ(harness::file_bans(work / "fendrix.db"), harness::as_file(manager->bans()));
    }
  }
}

TEST_F(Fendrix, LiftDropsTheEntryOnlyWhenTheRuleIsGone) {
  struct lift_case {
    std::string output;
    bool gone;
  };
  const lift_case cases[] = {
      {"Rule deleted\n", true},
      {"Rule deleted (v6)\n", true},
      {"Could not delete non-existent rule\n", true},
      {"Could not delete non-existent rule (v6)\n", true},
      {"Rule deleted", false},
      {"Rule deleted\r\n", false},
      {"Rule deleted\nRule deleted\n", false},
      {"", false},
      {"ERROR: problem running iptables\n", false},
      {"Rule added\n", false},
  };
  for (const std::string& ip : {v4, v6}) {
    for (const lift_case& c : cases) {
      harness::temp_dir work;
      harness::fake_firewall fake;
      fake.answer("delete", c.output);
      auto manager = harness::make_manager(1, 30, 3, work / "fendrix.db");
      ASSERT_TRUE(manager->ban(ip));
      // The ban lasts 1 minute, so moving the clock by 60 seconds makes it due and the sweep runs
      // the delete.
      vclock::advance(60);
      // No rule with the comment: the plain rule, which release 0.2.0 made, is tried.
      const bool unmarked = c.output.rfind("Could not delete", 0) == 0;
      const std::string plain = "delete deny from " + ip + " to any";
      EXPECT_EQ(fake.ufw_calls().back(), unmarked ? plain : plain + " comment fendrix");
      EXPECT_EQ(manager->bans().empty(), c.gone)
          << ip << " answered " << testing::PrintToString(c.output);
      EXPECT_EQ(harness::file_bans(work / "fendrix.db"), harness::as_file(manager->bans()));
      // A ban whose delete failed is tried again at the next sweep.
      fake.answer("delete", "Rule deleted\n");
      vclock::advance(60);
      EXPECT_TRUE(manager->bans().empty());
      // One insert and one delete make 2 when the rule is gone at once. A failed delete adds the
      // retry, 3 in all. "Could not delete" counts as gone but adds the plain delete, so 2 + 1 =
      // 3.
      EXPECT_EQ(fake.ufw_calls().size(), (c.gone ? 2u : 3u) + (unmarked ? 1u : 0u));
    }
  }
}

TEST_F(Fendrix, RefusesWhiteListedAndHostileTextWithoutRunningAnything) {
  // This ban began at second 100 and is long due, but the clock stands still here, so no sweep
  // lifts it and a recorded command could only come from the refused texts.
  write_file(db, "198.51.100.9-100\n");
  auto manager = make();
  manager->add_white_list(std::vector<std::string>{"192.168.0.1", "2001:db8::1"});
  const std::string refused[] = {
      "192.168.0.1",
      "2001:db8::1",
      "::ffff:192.168.0.1",
      "",
      "localhost",
      "192.168.0.0/24",
      "192.168.0.2; reboot",
      "$(reboot)",
      "192.168.0.2\n",
      std::string("192.168.0.2\0-1\n", 15),
      "192.168.0.2 to any; reboot #",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(manager->ban(text)) << testing::PrintToString(text);
  }
  EXPECT_TRUE(firewall.sudo_calls().empty());
  EXPECT_EQ(manager->bans(), (std::vector<velkor::_ban>{{"198.51.100.9", 100}}));
  EXPECT_EQ(read_file(db), "198.51.100.9-100\n");
}

TEST_F(Fendrix, WhiteListsAddressesAndNetworksAndLiftsNothing) {
  auto manager = make();
  ASSERT_TRUE(manager->ban("10.0.0.1"));
  // White-listing a banned address leaves its ban in place and stops new ones. Repeats and an
  // empty list are accepted.
  manager->add_white_list("10.0.0.1");
  manager->add_white_list("10.0.0.1");
  manager->add_white_list(strings{});
  manager->add_white_list({"10.0.0.3", "2001:db8::10"});
  EXPECT_TRUE(manager->is_in_white_list("10.0.0.1"));
  EXPECT_TRUE(manager->is_in_white_list("10.0.0.3"));
  EXPECT_FALSE(manager->is_in_white_list("10.0.0.01"));
  EXPECT_FALSE(manager->is_in_white_list("10.0.0.2"));
  EXPECT_EQ(manager->bans().size(), 1u);
  EXPECT_FALSE(manager->ban("10.0.0.1"));
  manager->add_white_list({"192.0.2.0/24", "2001:db8:1::/48"});
  EXPECT_FALSE(manager->ban("192.0.2.77"));
  EXPECT_FALSE(manager->ban("::ffff:192.0.2.78"));
  EXPECT_FALSE(manager->ban("2001:0db8:0001::9"));
  EXPECT_FALSE(manager->fail("2001:db8:1::1"));
  EXPECT_TRUE(manager->ban("192.0.3.1"));
  EXPECT_EQ(firewall.ufw_calls().size(), 2u);
}

TEST_F(Fendrix, BanningAnAddressBannedAlreadyRestartsItsTime) {
  vclock::set(1'700'000'000);
  auto manager = make();
  EXPECT_TRUE(manager->ban(v4));
  vclock::advance(30);
  EXPECT_TRUE(manager->ban(v4));
  EXPECT_TRUE(manager->ban("::ffff:" + v4)) << "the IPv4-mapped form is the same address";
  // Each restart makes sure the rule exists: ufw adds it when it was lost.
  EXPECT_EQ(firewall.ufw_calls(), strings(3, "prepend deny from " + v4 + " to any comment fendrix"));
  EXPECT_EQ(manager->bans(), (std::vector<velkor::_ban>{{v4, 1'700'000'030}}));
  EXPECT_EQ(harness::file_bans(db), v4 + "-1700000030\n");
  // The clock is now 60 seconds past the start. Counted from the first ban the minute would be up;
  // counted from the restart at 30, half of it has passed. The next 60 bring the age to 90 and the
  // ban ends.
  vclock::advance(30);
  EXPECT_TRUE(manager->is_banned(v4)) << "the restarted ban is a minute old only at the next sweep";
  vclock::advance(60);
  EXPECT_FALSE(manager->is_banned(v4));
}

TEST_F(Fendrix, AnIpv4MappedAddressIsBannedAsIpv4) {
  auto manager = make();
  EXPECT_TRUE(manager->ban("::ffff:203.0.113.9"));
  // cb00:7108 holds the bytes 203, 0, 113 and 8, so this is 203.0.113.8.
  EXPECT_TRUE(manager->ban("::FFFF:cb00:7108"));
  EXPECT_EQ(firewall.ufw_calls(),
            (strings{"prepend deny from 203.0.113.9 to any comment fendrix",
                     "prepend deny from 203.0.113.8 to any comment fendrix"}));
  EXPECT_TRUE(manager->is_banned("::ffff:203.0.113.9"));
  EXPECT_TRUE(manager->lift("::ffff:203.0.113.9"));
  EXPECT_EQ(firewall.ufw_calls().back(), "delete deny from 203.0.113.9 to any comment fendrix");
}

TEST_F(Fendrix, TheFileNamesTheBanBeforeItsRuleExists) {
  auto manager = make();
  // Holding the insert freezes the ban between its file line and its rule. The line must come
  // first: a crash in between then leaves an entry to lift, and not a rule that no entry names.
  firewall.hold("prepend");
  // launch::async is needed: a deferred call would start at get(), after the wait for its command.
  auto banned = std::async(std::launch::async, [&] { return manager->ban(v4); });
  // Once the command has started the line must be there; reading earlier could race with the
  // write.
  firewall.wait_for_calls(1);
  EXPECT_EQ(read_file(db).rfind(v4 + "-", 0), 0u) << "while the insert runs";
  firewall.release("prepend");
  EXPECT_TRUE(banned.get());
}

TEST_F(Fendrix, AFileThatCannotBeWrittenRunsNoCommand) {
  const std::string file = "10.0.0.1-" + std::to_string(vclock::now()) + "\n";
  write_file(db, file);
  // A first object leaves the lock file behind; the directory is about to turn read-only, and a
  // later object could not create it there.
  make().reset();
  chmod(db.c_str(), 0644);
  chmod((db + ".lock").c_str(), 0666);
  chmod(dir.path().c_str(), 0555);
  // Root is not held back by permission bits, so the check runs under an unprivileged account,
  // which these modes let read the list and open the lock but not write the list.
  EXPECT_TRUE(harness::as_unprivileged([&] {
    auto manager = make();
    const velkor::ban_outcome outcome = manager->ban(harness::request("10.0.0.2"));
    // The reason names the file and the error, not the firewall.
    return outcome.status == velkor::ban_status::file_error &&
           outcome.message == "cannot write ban list " + db + ": Permission denied" &&
           manager->bans().size() == 1;
  }));
  chmod(dir.path().c_str(), 0700);
  EXPECT_TRUE(firewall.ufw_calls().empty());
  EXPECT_EQ(read_file(db), file);
  // The failed write leaves no temporary file next to the list.
  EXPECT_EQ(harness::list_dir(dir.path()), (strings{"fendrix.db", "fendrix.db.lock"}));
}

// A directory that does not let the file be rewritten at construction: the
// file is appended to as it is, without the line a crash cut short, so that
// the next line does not join it.
TEST_F(Fendrix, AFileThatCannotBeRewrittenIsAppendedToWithoutItsTornLine) {
  const std::string whole = "10.0.0.1-" + std::to_string(vclock::now()) + "\n";
  make().reset();
  write_file(db, whole + "10.0.0.2-17");
  chmod(db.c_str(), 0666);
  chmod((db + ".lock").c_str(), 0666);
  chmod(dir.path().c_str(), 0555);
  EXPECT_TRUE(harness::as_unprivileged([&] {
    auto manager = make();
    // The fake firewall is out of this account's reach: the ban is refused after its line.
    return !manager->ban("10.0.0.3") && manager->bans().size() == 1;
  }));
  chmod(dir.path().c_str(), 0700);
  // The torn line is gone, the new ban has its line, and its refusal adds a line with time 0 that
  // lifts it, so the list still amounts to the first ban.
  EXPECT_EQ(read_file(db), whole + "10.0.0.3-" + std::to_string(vclock::now()) + "\n10.0.0.3-0\n");
  EXPECT_EQ(harness::file_bans(db), whole);
}

TEST_F(Fendrix, WritesOneExactLinePerBanOwnerOnly) {
  vclock::set(1'700'000'000);
  auto manager = make();
  ASSERT_TRUE(manager->ban("10.0.0.1"));
  EXPECT_EQ(read_file(db), "10.0.0.1-1700000000\n");
  vclock::advance(5);
  ASSERT_TRUE(manager->ban("2001:db8::1"));
  EXPECT_EQ(read_file(db), "10.0.0.1-1700000000\n2001:db8::1-1700000005\n");
  EXPECT_EQ(harness::list_dir(dir.path()), (strings{"fendrix.db", "fendrix.db.lock"}));
  struct stat info {};
  ASSERT_EQ(stat(db.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Fendrix, APlantedTemporaryFileIsNeitherFollowedNorLoaded) {
  const std::string target = dir / "target";
  write_file(target, "precious\n");
  // If the list were rewritten through this fixed name, the link would carry the write into
  // target. The file planted next looks like a temporary one and must not be read as bans.
  symlink(target.c_str(), (db + ".tmp").c_str());
  write_file(db + ".XXXXXX", "10.9.9.9-100\n");
  {
    auto manager = make();
    ASSERT_TRUE(manager->ban(v4));
  }
  EXPECT_EQ(read_file(target), "precious\n");
  auto manager = make();
  EXPECT_EQ(manager->bans().size(), 1u);
  EXPECT_EQ(manager->bans()[0].ip, v4);
}

TEST_F(Fendrix, RefusesABanListThatIsNoRegularFileOrTooLarge) {
  const std::string other = dir / "other";
  write_file(other, "10.0.0.1-100\n");
  // Each entry puts something at the ban list's path. The link leads to a readable list and is
  // refused all the same; a FIFO opened plainly for reading would wait for a writer and hang the
  // test.
  const std::function<void()> plant[] = {
      [&] { symlink(other.c_str(), db.c_str()); },
      [&] { mkfifo(db.c_str(), 0600); },
      [&] { mkdir(db.c_str(), 0700); },
      // More lines than its memory holds: 64 KiB at 64 bytes a ban.
      [&] {
        // 64 KiB at 64 bytes each is room for 1024 bans; counting n from 0 through 1024 writes
        // 1025 different ones, one too many.
        std::string lines;
        for (int n = 0; n <= 1024; ++n)
          lines += "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256) + "-100\n";
        write_file(db, lines);
      },
  };
  velkor::options small;
  small.ban_memory = 64 << 10;
  for (const auto& make_it : plant) {
    make_it();
    EXPECT_THROW(harness::make_manager(1, 30, 3, db, small), std::runtime_error);
    // unlink removes the link, the FIFO and the file, rmdir the directory; the call that does not
    // fit fails, and its result is ignored.
    unlink(db.c_str());
    rmdir(db.c_str());
  }
  EXPECT_TRUE(firewall.ufw_calls().empty());
}

TEST_F(Fendrix, OneLiveObjectPerBanListFile) {
  auto first = make();
  EXPECT_THROW(make(), std::runtime_error);
  // The file is held against objects of this process and of others alike. The child looks for the
  // words "in use" to tell this error from other runtime errors.
  EXPECT_TRUE(harness::in_child([&] {
    try {
      velkor::fendrix second(1, 30, 3, db);
    } catch (const std::runtime_error& e) {
      return std::string(e.what()).find("in use") != std::string::npos;
    }
    return false;
  }));
  first.reset();
  EXPECT_NO_THROW(make());
}

TEST_F(Fendrix, LiftAndIsBanned) {
  auto manager = make(60);
  ASSERT_TRUE(manager->ban(v4));
  ASSERT_TRUE(manager->ban(v6));
  EXPECT_TRUE(manager->is_banned(v4));
  EXPECT_FALSE(manager->is_banned("203.0.113.70"));
  EXPECT_FALSE(manager->lift("203.0.113.70"));
  EXPECT_TRUE(manager->lift(v4));
  EXPECT_FALSE(manager->is_banned(v4));
  EXPECT_EQ(harness::file_bans(db), harness::as_file(manager->bans()));
  firewall.answer("delete", "ERROR: problem running iptables\n");
  EXPECT_FALSE(manager->lift(v6));
  // A delete that failed leaves the ban listed, since its rule may still stand.
  EXPECT_TRUE(manager->is_banned(v6));
  firewall.answer("delete", "Could not delete non-existent rule (v6)\n");
  EXPECT_TRUE(manager->lift(v6)) << "a rule deleted by hand";
  EXPECT_EQ(harness::file_bans(db), "");
  EXPECT_EQ(firewall.ufw_calls().back(), "delete deny from " + v6 + " to any")
      << "the plain rule of release 0.2.0 is tried too";
  // Two inserts, one delete for the IPv4 address, the failed delete, then the marked and the plain
  // delete for the IPv6 one make 6.
  EXPECT_EQ(firewall.ufw_calls().size(), 6u);
  manager.reset();
  EXPECT_TRUE(make()->bans().empty()) << "a fresh object reads the lifts back";
}

TEST_F(Fendrix, RunsTheFirewallToolWithoutShellPathOrCallersEnvironment) {
  // A sudo first on the caller's PATH is not the one that runs.
  harness::temp_dir decoy;
  // The decoy reports success too, so the ban's result alone would not give it away; the file
  // named ran does.
  write_file(decoy / "sudo", "#!/bin/sh\ntouch '" + decoy.path() + "/ran'\necho 'Rule inserted'\n");
  chmod((decoy / "sudo").c_str(), 0755);
  // Copied now, because the setenv that follows may invalidate what getenv points to.
  const std::string path = std::getenv("PATH");
  setenv("PATH", (decoy.path() + ":" + path).c_str(), 1);
  setenv("LANGUAGE", "de", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  auto manager = make();
  const bool banned = manager->ban(v4);
  // Restored before the checks, so that a failing check does not leave the decoy on the path of
  // later tests.
  setenv("PATH", path.c_str(), 1);
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
  EXPECT_TRUE(banned);
  EXPECT_FALSE(harness::exists(decoy / "ran"));
  strings environment = firewall.ufw_environment();
  environment.erase(std::remove_if(environment.begin(), environment.end(),
                                   [](const std::string& v) {
                                     // What the shell running the fake sets itself.
                                     return v.rfind("PWD=", 0) == 0 || v.rfind("SHLVL=", 0) == 0 ||
                                            v.rfind("_=", 0) == 0 || v.rfind("OLDPWD=", 0) == 0;
                                   }),
                    environment.end());
  // Sorted so that the check does not depend on the order of the variables. LC_ALL=C keeps ufw's
  // answers untranslated, which matters because they are matched word for word.
  std::sort(environment.begin(), environment.end());
  EXPECT_EQ(environment, (strings{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
}

TEST_F(Fendrix, RootRunsUfwWithoutSudo) {
  firewall.as_root();
  auto manager = make();
  EXPECT_TRUE(manager->ban(v4));
  EXPECT_TRUE(firewall.sudo_calls().empty());
  EXPECT_EQ(firewall.ufw_calls(), strings{"prepend deny from " + v4 + " to any comment fendrix"});
}

TEST_F(Fendrix, RefusalsOfSudoAndMissingToolsArePrintedAndFail) {
  const std::string printed = dir / "stdout";
  // A sudoers entry that wants a password: the fake sudo refuses as the real one does.
  write_file(firewall.bin() + "/sudo",
             "#!/bin/sh\necho 'sudo: a password is required' >&2\nexit 1\n");
  // The child's standard output goes to a file, where the error text can be compared whole. The
  // child's end also frees the ban list for the next one.
  EXPECT_TRUE(harness::in_child(
      [&] {
        auto manager = make();
        return !manager->ban(v4) && manager->bans().empty();
      },
      printed));
  EXPECT_EQ(read_file(printed), "[ERROR] " + firewall.bin() + "/sudo -n " + firewall.bin() +
                                    "/ufw prepend deny from " + v4 +
                                    " to any comment fendrix: sudo: a password is required\n");
  unlink((firewall.bin() + "/sudo").c_str());
  // With sudo deleted the program cannot be started at all, so the message names its path and the
  // system error instead of the command and its output.
  EXPECT_TRUE(harness::in_child([&] { return !make()->ban(v4); }, printed));
  EXPECT_EQ(read_file(printed),
            "[ERROR] cannot run " + firewall.bin() + "/sudo: No such file or directory\n");
}

TEST_F(Fendrix, ACommandPastItsTimeLimitIsEndedAndItsBanKept) {
  // One second is allowed while the insert is held without an answer. What the firewall did is
  // unknown then, unlike after a refusal, so ban answers false and still keeps the entry.
  firewall.time_limit(1);
  firewall.hold("prepend");
  auto manager = make();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(manager->ban(v4));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR] " + firewall.bin() + "/sudo -n " + firewall.bin() + "/ufw prepend deny from " +
                v4 + " to any comment fendrix: no answer within 1 s, ended\n");
  EXPECT_TRUE(manager->is_banned(v4)) << "the rule may exist: its lift removes it or finds none";
  firewall.release("prepend");
  vclock::advance(60);
  EXPECT_FALSE(manager->is_banned(v4));
}

TEST_F(Fendrix, FirewallCommandsNeverOverlap) {
  // Another process, on a ban list of its own, shares the lock file. It is
  // forked before this one has threads, and told when to start.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  // fork copies the calling thread alone, so a mutex held by another thread would stay locked in
  // the child; hence the fork before a manager or thread starts.
  const pid_t other = fork();
  if (other == 0) {
    char byte;
    // The child blocks here until the byte arrives, so that both processes ban at the same time.
    // Any other result of read ends it with status 1, which the check on status reports.
    if (read(go[0], &byte, 1) != 1) _exit(1);
    // Left to _exit: its worker sleeps on the virtual clock, which no one moves here.
    auto* manager = new velkor::fendrix(1, 30, 3, dir / "other.db");
    for (int i = 0; i < 8; ++i)
      manager->ban("10.2.0." + std::to_string(i));
    _exit(0);
  }
  // A length of 0 makes each ban due at the next sweep, so deletes run among the inserts.
  auto manager = make(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i)
        manager->ban("10.1." + std::to_string(t) + "." + std::to_string(i));
    });
  }
  ASSERT_EQ(write(go[1], "x", 1), 1);
  harness::sweep_until_joined(threads);
  int status = 0;
  waitpid(other, &status, 0);
  close(go[0]);
  close(go[1]);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(firewall.bin() + "/overlap.log"), "");
  // 8 threads with 4 bans each and 8 bans from the child are 40 inserts; the deletes of the sweeps
  // come on top.
  EXPECT_GE(firewall.ufw_calls().size(), 40u);
}

TEST_F(Fendrix, PipeFailurePrintsOneErrorLinePerCall) {
  const std::string printed = dir / "stdout";
  auto manager = make();
  ASSERT_TRUE(manager->ban(v4));
  ASSERT_TRUE(manager->ban(v6));
  // A pipe needs two descriptors and one is free, so each lift fails before its command starts and
  // both bans stay. The manager and its bans are made beforehand, while descriptors are still to
  // be had; the 2 recorded commands are those inserts.
  EXPECT_TRUE(harness::without_descriptors(
      [&] {
        // One descriptor free: enough for the lock file, not for a pipe.
        close(63);
        return !manager->lift(v4) && !manager->lift(v6) && manager->bans().size() == 2;
      },
      printed));
  EXPECT_EQ(read_file(printed),
            "[ERROR] Cant pipe stream in execute command \n"
            "[ERROR] Cant pipe stream in execute command \n");
  EXPECT_EQ(firewall.ufw_calls().size(), 2u);
}

// One ban list text and the bans it loads as, in the order of the list.
struct load_case {
  std::string file;
  std::vector<velkor::_ban> loaded;
};

TEST_F(Fendrix, LoadsTheBanListFileLineByLine) {
  const time_t now = vclock::now();
  const load_case cases[] = {
      {"", {}},
      {"10.0.0.1-100\n2001:db8::1-200\n", {{"10.0.0.1", 100}, {"2001:db8::1", 200}}},
      {"10.0.0.1-100\r\n10.0.0.2-200\r\n", {{"10.0.0.1", 100}, {"10.0.0.2", 200}}},
      // A last line without its end is a write that a crash cut short.
      {"10.0.0.1-100\n10.0.0.2-200", {{"10.0.0.1", 100}}},
      {"10.0.0.1-5-6\n", {{"10.0.0.1", 5}}},
      {"10.0.0.1\n", {{"10.0.0.1", 10}}},
      {"-100\n", {}},
      {"host-100\n10.0.0.0/8-100\n10.0.0.1-100\n", {{"10.0.0.1", 100}}},
      {"10.0.0.1- -7x\n", {{"10.0.0.1", -7}}},
      // The journal: a later line restarts the ban, "-0" lifts it.
      {"10.0.0.1-100\n10.0.0.1-100\n", {{"10.0.0.1", 100}}},
      {"10.0.0.1-100\n10.0.0.2-150\n10.0.0.1-200\n", {{"10.0.0.2", 150}, {"10.0.0.1", 200}}},
      {"10.0.0.1-100\n10.0.0.1-0\n", {}},
      {"10.0.0.1-0\n10.0.0.1-100\n10.0.0.2-0\n", {{"10.0.0.1", 100}}},
      // One spelling: the canonical one.
      {"2001:0DB8:0::1-100\n2001:db8::1-200\n", {{"2001:db8::1", 200}}},
      {"::ffff:10.0.0.9-100\n", {{"10.0.0.9", 100}}},
      // Networks of any prefix, as an earlier setting may have left them.
      {"2001:db8:1:2::/64-100\n2001:db8::/32-100\n",
       {{"2001:db8:1:2::/64", 100}, {"2001:db8::/32", 100}}},
      // The ends of a long, past the digits that cannot overflow it; a ban
      // stamped in the future is taken as made now.
      {"10.0.0.1-9223372036854775807\n", {{"10.0.0.1", now}}},
      {"10.0.0.1--9223372036854775808\n", {{"10.0.0.1", LONG_MIN}}},
      {"10.0.0.1-0000000000000000000000042\n", {{"10.0.0.1", 42}}},
  };
  // Each pass overwrites the file and opens it anew; the manager ends with the pass and frees the
  // file for the next.
  for (const load_case& c : cases) {
    write_file(db, c.file);
    auto manager = make();
    EXPECT_EQ(manager->bans(), c.loaded) << testing::PrintToString(c.file);
    // Construction compacts the file: one line per live ban.
    EXPECT_EQ(harness::line_count(db), c.loaded.size()) << testing::PrintToString(c.file);
    EXPECT_EQ(harness::file_bans(db), harness::as_file(c.loaded));
  }
}

TEST_F(Fendrix, StartsEmptyWithoutAFile) {
  EXPECT_TRUE(make()->bans().empty());
  EXPECT_FALSE(harness::exists(db));
}

TEST_F(Fendrix, RefusesToStartOnALineWithoutATime) {
  // Each text has a line without digits where the time belongs. host-abc throws although host-100
  // above is merely dropped: an unreadable time stops the load even when the address names no ban.
  for (const std::string file : {"\n", "10.0.0.1-100\n\n", "10.0.0.1-\n", "host-abc\n"}) {
    write_file(db, file);
    // A constructor that throws must also let go of the file; otherwise the next pass would meet
    // the "in use" runtime_error, which is not the type expected here.
    EXPECT_THROW(harness::make_manager(1, 30, 3, db), std::invalid_argument)
        << testing::PrintToString(file);
  }
  // The last two are one above the largest and one below the smallest 64-bit long, the nearest
  // values that do not fit; the limits themselves load in the test above.
  for (const std::string file :
       {"10.0.0.1-99999999999999999999\n", "10.0.0.1-9223372036854775808\n",
        "10.0.0.1--9223372036854775809\n"}) {
    write_file(db, file);
    EXPECT_THROW(harness::make_manager(1, 30, 3, db), std::out_of_range)
        << testing::PrintToString(file);
  }
}

}  // namespace

namespace {

// Texts that ban must refuse. They also go through the file, where the IPv6 network is the one
// entry that loads, so a new text that the loader accepts would upset the count of dropped lines.
// The explicit length 15 keeps the part after the zero byte: 8 + 1 + 6.
const std::vector<std::string> hostile = {
    "10.0.0.1; reboot",
    "10.0.0.1 && reboot",
    "10.0.0.1 || reboot",
    "10.0.0.1 | sh",
    "10.0.0.1 & reboot",
    "$(reboot)",
    "`reboot`",
    "${IFS}reboot",
    "10.0.0.1'",
    "\"10.0.0.1\"",
    "10.0.0.*",
    "10.0.0.?",
    "10.0.0.[1]",
    "~root",
    "10.0.0.1\nreboot",
    "10.0.0.1\r",
    "\t10.0.0.1",
    std::string("10.0.0.1\0reboot", 15),
    std::string(1, '\0'),
    std::string(100000, '1'),
    "1" + std::string(5000, '.') + "1",
    "10.0.0.1:22",
    "[2001:db8::1]:22",
    "fe80::1%eth0",
    "fe80::1%25eth0",
    "10.0.0.0/8",
    "2001:db8::/32",
    "0x0a.0.0.1",
    "10.1",
    "10.0.0.1 to any port 22 proto tcp",
    "any",
    "-h",
    "--help",
};

TEST_F(Fendrix, HostileTextNeverReachesTheShell) {
  auto manager = make();
  for (const std::string& text : hostile) {
    EXPECT_FALSE(manager->ban(text)) << testing::PrintToString(text);
    // Repeated failures of such a text must not build up to a ban.
    for (int i = 0; i < 3; ++i)
      manager->fail(text);
    // The white list takes a text that is no address and finds it again as given; the ban after it
    // is still refused.
    manager->add_white_list(text);
    EXPECT_TRUE(manager->is_in_white_list(text)) << testing::PrintToString(text);
    EXPECT_FALSE(manager->ban(text));
  }
  EXPECT_TRUE(firewall.sudo_calls().empty());
  EXPECT_TRUE(manager->bans().empty());
  // Refused texts do not even create the ban list.
  EXPECT_FALSE(harness::exists(db));
}

TEST_F(Fendrix, HostileEntriesInTheFileLeaveWithoutACommand) {
  std::string file;
  for (const std::string& text : hostile) {
    // A line can carry anything but hyphens and line feeds in its address.
    std::string address = text;
    // A hyphen would end the address early and a line feed the line, which would change what is
    // tested, so both are taken out.
    address.erase(std::remove_if(address.begin(), address.end(),
                                 [](char c) { return c == '-' || c == '\n'; }),
                  address.end());
    file += address + "-100\n";
  }
  write_file(db, file);
  // Loading prints the warning, so the capture starts before the object is made.
  testing::internal::CaptureStdout();
  auto manager = make();
  // Every line but the IPv6 network, which an earlier prefix setting may have banned, is dropped.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[WARNING] ban list " + db + ": " +
                                                        std::to_string(hostile.size() - 1) +
                                                        " lines that name no ban were dropped\n");
  // ban refuses this same network as text, yet one named by the file is kept, so that its rule can
  // be lifted.
  EXPECT_EQ(manager->bans(), (std::vector<velkor::_ban>{{"2001:db8::/32", 100}}));
  EXPECT_EQ(read_file(db), "2001:db8::/32-100\n");
  // Begun at second 100, the ban is long due, and the sweep sends one delete for the network as a
  // whole.
  vclock::advance(60);
  EXPECT_TRUE(manager->bans().empty());
  EXPECT_EQ(firewall.ufw_calls(), strings{"delete deny from 2001:db8::/32 to any comment fendrix"});
}

}  // namespace

namespace {

// Every spelling of one address is one ban, kept and sent under one
// canonical text.
TEST_F(Fendrix, EverySpellingOfAnAddressIsOneBan) {
  struct spelling_case {
    std::string first;
    std::vector<std::string> others;
    std::string canonical;
  };
  // In the mapped spelling, c000:201 holds the bytes 192, 0, 2 and 1, the same address as
  // 192.0.2.1.
  const spelling_case cases[] = {
      {"2001:0DB8::0001",
       {"2001:db8::1", "2001:db8:0:0:0:0:0:1", "2001:0db8:0000:0000:0000:0000:0000:0001",
        "2001:DB8::1"},
       "2001:db8::1"},
      {"::ffff:192.0.2.1",
       {"192.0.2.1", "::FFFF:c000:201", "0:0:0:0:0:ffff:192.0.2.1"},
       "192.0.2.1"},
  };
  for (const spelling_case& c : cases) {
    harness::temp_dir work;
    harness::fake_firewall fake;
    auto manager = harness::make_manager(1, 30, 3, work / "fendrix.db");
    ASSERT_TRUE(manager->ban(c.first));
    for (const std::string& other : c.others) {
      EXPECT_TRUE(manager->is_banned(other)) << other;
      EXPECT_TRUE(manager->ban(other)) << other;
    }
    ASSERT_EQ(manager->bans().size(), 1u);
    EXPECT_EQ(manager->bans()[0].ip, c.canonical);
    // The clock does not move, so each restart stamps the same second and the expected line can be
    // built from the present time.
    EXPECT_EQ(harness::file_bans(work / "fendrix.db"),
              c.canonical + "-" + std::to_string(vclock::now()) + "\n");
    // The first ban and each further one send an insert with the same text: 4 other spellings make
    // 5 commands, 3 make 4.
    EXPECT_EQ(fake.ufw_calls(),
              strings(c.others.size() + 1, "prepend deny from " + c.canonical + " to any comment fendrix"));
    // Lifting by one spelling ends the ban that was made under another.
    EXPECT_TRUE(manager->lift(c.others.back()));
    EXPECT_FALSE(manager->is_banned(c.first));
    EXPECT_EQ(fake.ufw_calls().back(), "delete deny from " + c.canonical + " to any comment fendrix");
  }
}

// After a firewall reset the file still names the ban: banning it again
// must put the rule back and answer what the firewall did.
TEST_F(Fendrix, BanningAnAddressTheFileNamesMakesSureItsRuleExists) {
  using velkor::ban_status;
  struct reban_case {
    std::string answer;  // ufw's to the second insert
    ban_status status;
  };
  // "Skipping inserting existing rule" means operator_rule for an address not banned yet, but here
  // the list already names the ban, so the rule counts as the library's own and the status is
  // banned.
  const reban_case cases[] = {
      {"Rule inserted\n", ban_status::banned},                     // the rule was gone: put back
      {"Skipping inserting existing rule\n", ban_status::banned},  // ours, still there
      {"Skipping inserting existing rule (v6)\n", ban_status::banned},
      {"Rules updated\n", ban_status::kept_unenforced},
      {"ERROR: problem running iptables\n", ban_status::refused},
  };
  for (const reban_case& c : cases) {
    harness::temp_dir work;
    harness::fake_firewall fake;
    auto manager = harness::make_manager(1, 30, 3, work / "fendrix.db");
    ASSERT_TRUE(manager->ban(v4));
    // Set after the first ban, so that it answers the second insert alone.
    fake.answer("prepend", c.answer);
    const velkor::ban_outcome outcome = manager->ban(harness::request(v4));
    EXPECT_EQ(outcome.status, c.status) << testing::PrintToString(c.answer);
    EXPECT_EQ(fake.ufw_calls(), strings(2, "prepend deny from " + v4 + " to any comment fendrix"));
    // The rule may exist whatever the answer: the ban stays until lifted.
    EXPECT_TRUE(manager->is_banned(v4));
    // Even a refused insert leaves the older entry, unlike the refusal of a first ban, so the
    // sweep still sends the delete.
    vclock::advance(60);
    EXPECT_FALSE(manager->is_banned(v4));
    EXPECT_EQ(fake.ufw_calls().back(), "delete deny from " + v4 + " to any comment fendrix");
  }
}

// The same for a ban that a failure makes: fail() reports what the firewall did.
TEST_F(Fendrix, AFailureAtTheLimitOfABannedAddressReportsTheTruth) {
  auto manager = make(60, 30, 2);
  ASSERT_TRUE(manager->ban(v4));
  firewall.answer("prepend", "ERROR: problem running iptables\n");
  // Starts empty, so the false expected after two failures must have been set by fail.
  std::optional<bool> banned;
  manager->fail(v4, banned);
  manager->fail(v4, banned);
  EXPECT_EQ(banned, std::optional<bool>(false));
  firewall.answer("prepend", "Rule inserted\n");
  manager->fail(v4, banned);
  manager->fail(v4, banned);
  EXPECT_EQ(banned, std::optional<bool>(true));
  // One ban by hand and one at each of the two limits make 3. The third failure ran nothing, so
  // the count starts over once the limit of 2 is reached.
  EXPECT_EQ(firewall.ufw_calls().size(), 3u);
}

}  // namespace
