#include "fendrix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "virtual_clock.h"

namespace velkor {

bool operator==(const _ban& a, const _ban& b) {
  return a.ip == b.ip && a.banned_at == b.banned_at;
}

void PrintTo(const _ban& entry, std::ostream* out) {
  *out << entry.ip << '-' << entry.banned_at;
}

}  // namespace velkor

namespace {

using harness::read_file;
using harness::write_file;
using strings = std::vector<std::string>;

using Fendrix = harness::fixture;

struct output_case {
  std::string output;
  bool success;
};

const std::string v4 = "203.0.113.7";
const std::string v6 = "2001:db8::7";

TEST_F(Fendrix, BanSucceedsOnlyOnTheInsertSuccessLines) {
  const output_case cases[] = {
      {"Rule added\n", true},
      {"Rule inserted\n", true},
      {"Rule added (v6)\n", true},
      {"Rule inserted (v6)\n", true},
      {"Rule added", false},
      {"Rule added\r\n", false},
      {"Rule inserted\nRule inserted\n", false},
      {"WARN: rules reloaded\nRule inserted\n", false},
      {"", false},
      {"Skipping inserting existing rule\n", false},
      {"Skipping inserting existing rule (v6)\n", false},
      {"Rules updated\n", false},
      {"Rules updated (v6)\n", false},
      {"Rule deleted\n", false},
      {"ERROR: Invalid position '1'\n", false},
  };
  for (const std::string& ip : {v4, v6}) {
    for (const output_case& c : cases) {
      harness::temp_dir work;
      harness::fake_firewall fake;
      fake.answer("prepend", c.output);
      auto manager = harness::make_manager(1, 30, 3, work / "fendrix.db");
      EXPECT_EQ(manager->ban(ip), c.success)
          << ip << " answered " << testing::PrintToString(c.output);
      EXPECT_EQ(fake.sudo_calls(), strings{"ufw prepend deny from " + ip + " to any"});
      EXPECT_EQ(fake.ufw_calls(), strings{"prepend deny from " + ip + " to any"});
      EXPECT_EQ(harness::exists(work / "fendrix.db"), c.success);
    }
  }
}

TEST_F(Fendrix, LiftSucceedsOnlyOnTheDeleteSuccessLines) {
  const output_case cases[] = {
      {"Rule deleted\n", true},
      {"Rule deleted (v6)\n", true},
      {"Rule deleted", false},
      {"Rule deleted\r\n", false},
      {"Rule deleted\nRule deleted\n", false},
      {"", false},
      {"Could not delete non-existent rule\n", false},
      {"Could not delete non-existent rule (v6)\n", false},
      {"Rule added\n", false},
  };
  for (const std::string& ip : {v4, v6}) {
    for (const output_case& c : cases) {
      harness::temp_dir work;
      harness::fake_firewall fake;
      fake.answer("delete", c.output);
      auto manager = harness::make_manager(1, 30, 3, work / "fendrix.db");
      ASSERT_TRUE(manager->ban(ip));
      vclock::advance(60);
      EXPECT_TRUE(manager->bans().empty());
      EXPECT_EQ(fake.ufw_calls().back(), "delete deny from " + ip + " to any");
      // Only a successful delete rewrites the file.
      EXPECT_EQ(read_file(work / "fendrix.db").empty(), c.success)
          << ip << " answered " << testing::PrintToString(c.output);
    }
  }
}

TEST_F(Fendrix, RefusesWhiteListedAndHostileTextWithoutRunningAnything) {
  write_file(db, "198.51.100.9-100\n");
  auto manager = make();
  manager->add_white_list(std::vector<std::string>{"192.168.0.1", "2001:db8::1"});
  const std::string refused[] = {
      "192.168.0.1",
      "2001:db8::1",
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

TEST_F(Fendrix, WhiteListIsExactTextAndLiftsNothing) {
  auto manager = make();
  ASSERT_TRUE(manager->ban("10.0.0.1"));
  manager->add_white_list("10.0.0.1");
  manager->add_white_list("10.0.0.1");
  manager->add_white_list(strings{});
  EXPECT_TRUE(manager->is_in_white_list("10.0.0.1"));
  EXPECT_FALSE(manager->is_in_white_list("10.0.0.01"));
  EXPECT_FALSE(manager->is_in_white_list("10.0.0.2"));
  EXPECT_EQ(manager->bans().size(), 1u);
  EXPECT_FALSE(manager->ban("10.0.0.1"));
  EXPECT_EQ(firewall.ufw_calls().size(), 1u);
}

TEST_F(Fendrix, BanningTwiceRunsTwoCommandsAndKeepsTwoEntries) {
  auto manager = make();
  EXPECT_TRUE(manager->ban(v4));
  firewall.answer("prepend", "Skipping inserting existing rule\n");
  EXPECT_FALSE(manager->ban(v4));
  EXPECT_EQ(firewall.ufw_calls().size(), 2u);
  EXPECT_EQ(manager->bans().size(), 2u);
  EXPECT_EQ(read_file(db), v4 + "-" + std::to_string(vclock::now()) + "\n");
}

TEST_F(Fendrix, FailedInsertIsRecordedButNotWrittenUntilTheNextSuccess) {
  auto manager = make();
  firewall.answer("prepend", "ERROR: problem running iptables\n");
  EXPECT_FALSE(manager->ban("10.0.0.1"));
  EXPECT_EQ(manager->bans().size(), 1u);
  EXPECT_FALSE(harness::exists(db));

  firewall.answer("prepend", "Rule inserted\n");
  EXPECT_TRUE(manager->ban("10.0.0.2"));
  EXPECT_EQ(read_file(db), harness::as_file(manager->bans()));
  EXPECT_EQ(manager->bans().size(), 2u);
}

TEST_F(Fendrix, WritesOneExactLinePerBanAndNoTemporaryFile) {
  vclock::set(1'700'000'000);
  auto manager = make();
  ASSERT_TRUE(manager->ban("10.0.0.1"));
  EXPECT_EQ(read_file(db), "10.0.0.1-1700000000\n");
  vclock::advance(5);
  ASSERT_TRUE(manager->ban("2001:db8::1"));
  EXPECT_EQ(read_file(db), "10.0.0.1-1700000000\n2001:db8::1-1700000005\n");
  EXPECT_EQ(harness::list_dir(dir.path()), strings{"fendrix.db"});

  struct stat info {};
  ASSERT_EQ(stat(db.c_str(), &info), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(Fendrix, FailedRewriteLeavesTheOldFileAndNoTemporary) {
  write_file(db, "10.0.0.1-100\n");
  chmod(dir.path().c_str(), 0555);
  chmod(firewall.bin().c_str(), 0755);
  EXPECT_TRUE(harness::as_unprivileged([&] {
    auto manager = make();
    return !manager->ban("10.0.0.2") && manager->bans().size() == 2;
  }));
  chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(read_file(db), "10.0.0.1-100\n");
  EXPECT_EQ(harness::list_dir(dir.path()), strings{"fendrix.db"});
}

TEST_F(Fendrix, PipeFailurePrintsOneErrorLinePerCall) {
  const std::string printed = dir / "stdout";
  auto manager = make();
  EXPECT_TRUE(harness::without_descriptors([&] { return !manager->ban(v4) && !manager->ban(v6); },
                                           printed));
  EXPECT_EQ(read_file(printed),
            "[ERROR] Cant pipe stream in execute command \n"
            "[ERROR] Cant pipe stream in execute command \n");
  EXPECT_TRUE(firewall.ufw_calls().empty());
}

struct load_case {
  std::string file;
  std::vector<velkor::_ban> loaded;
};

TEST_F(Fendrix, LoadsTheBanListFileLineByLine) {
  const load_case cases[] = {
      {"", {}},
      {"10.0.0.1-100\n2001:db8::1-200\n", {{"10.0.0.1", 100}, {"2001:db8::1", 200}}},
      {"10.0.0.1-100\r\n10.0.0.2-200\r\n", {{"10.0.0.1", 100}, {"10.0.0.2", 200}}},
      {"10.0.0.1-100\n10.0.0.2-200", {{"10.0.0.1", 100}, {"10.0.0.2", 200}}},
      {"10.0.0.1-5-6\n", {{"10.0.0.1", 5}}},
      {"10.0.0.1\n", {{"10.0.0.1", 10}}},
      {"-100\n", {{"", 100}}},
      {"10.0.0.1- -7x\n", {{"10.0.0.1", -7}}},
      {"10.0.0.1-100\n10.0.0.1-100\n", {{"10.0.0.1", 100}, {"10.0.0.1", 100}}},
  };
  for (const load_case& c : cases) {
    write_file(db, c.file);
    EXPECT_EQ(make()->bans(), c.loaded) << testing::PrintToString(c.file);
  }
}

TEST_F(Fendrix, StartsEmptyWithoutAFile) {
  EXPECT_TRUE(make()->bans().empty());
  EXPECT_FALSE(harness::exists(db));
}

TEST_F(Fendrix, RefusesToStartOnALineWithoutATime) {
  for (const std::string file : {"\n", "10.0.0.1-100\n\n", "10.0.0.1-\n", "host-abc\n"}) {
    write_file(db, file);
    EXPECT_THROW(harness::make_manager(1, 30, 3, db), std::invalid_argument)
        << testing::PrintToString(file);
  }
  write_file(db, "10.0.0.1-99999999999999999999\n");
  EXPECT_THROW(harness::make_manager(1, 30, 3, db), std::out_of_range);
}

}  // namespace

namespace {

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
    for (int i = 0; i < 3; ++i)
      manager->fail(text);
    manager->add_white_list(text);
    EXPECT_TRUE(manager->is_in_white_list(text));
    EXPECT_FALSE(manager->ban(text));
  }
  EXPECT_TRUE(firewall.sudo_calls().empty());
  EXPECT_TRUE(manager->bans().empty());
  EXPECT_FALSE(harness::exists(db));
}

TEST_F(Fendrix, HostileEntriesInTheFileLeaveWithoutACommand) {
  std::string file;
  for (const std::string& text : hostile) {
    // A line can carry anything but hyphens and line feeds in its address.
    std::string address = text;
    address.erase(std::remove_if(address.begin(), address.end(),
                                 [](char c) { return c == '-' || c == '\n'; }),
                  address.end());
    file += address + "-100\n";
  }
  write_file(db, file);
  auto manager = make();
  EXPECT_EQ(manager->bans().size(), hostile.size());
  vclock::advance(60);
  EXPECT_TRUE(manager->bans().empty());
  EXPECT_TRUE(firewall.sudo_calls().empty());
}

}  // namespace
