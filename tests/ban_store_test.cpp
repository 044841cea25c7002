// The ban store: its journal in the ban list file, the side file of lengths
// and labels, compaction, the index by address and the order of due times.

#include "ban_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "address.h"
#include "harness.h"

namespace {

using velkor::internal::ban_key;
using velkor::internal::ban_store;
using velkor::internal::stored_ban;
using strings = std::vector<std::string>;

constexpr time_t now = 1'800'000'000;
constexpr time_t length = 600;  // the store's default

ban_key key(const std::string& text) {
  return *velkor::internal::parse_ban_key(text, 0);
}

stored_ban ban(const std::string& text, time_t at, time_t duration = length,
               const std::string& reason = "", const std::string& origin = "") {
  return {key(text), at, duration, reason, origin};
}

class BanStore : public testing::Test {
 protected:
  // Opened at `at`, taking stamps past a sweep (60 s) later as made then.
  std::unique_ptr<ban_store> open(time_t at = now) {
    return std::make_unique<ban_store>(db, length, at, at + 60, std::size_t{1} << 24);
  }
  void put(ban_store& store, const std::vector<stored_ban>& bans) {
    std::string error;
    ASSERT_TRUE(store.put(bans, error)) << error;
  }
  // The store's bans as "A-T\n" lines, in file_bans()'s order.
  static std::string listed(const ban_store& store) {
    std::vector<velkor::_ban> bans;
    for (const stored_ban& b : store.all())
      bans.push_back({velkor::internal::to_text(b.key), b.banned_at});
    return harness::as_file(bans);
  }

  harness::temp_dir dir;
  const std::string db = dir / "fendrix.db";
  const std::string meta = db + ".meta";
};

TEST_F(BanStore, EachChangeAppendsOneLineAndAFreshStoreReadsTheSameBans) {
  auto store = open();
  EXPECT_FALSE(harness::exists(db)) << "no file before the first ban";
  put(*store, {ban("10.0.0.1", now), ban("2001:db8::1", now)});
  EXPECT_EQ(harness::read_file(db), "10.0.0.1-1800000000\n2001:db8::1-1800000000\n");
  put(*store, {ban("10.0.0.1", now + 5)});
  store->erase({key("2001:db8::1"), key("10.0.0.9")});
  EXPECT_EQ(harness::read_file(db),
            "10.0.0.1-1800000000\n2001:db8::1-1800000000\n10.0.0.1-1800000005\n2001:db8::1-0\n");
  EXPECT_EQ(store->size(), 1u);
  EXPECT_EQ(harness::file_bans(db), listed(*store));
  EXPECT_FALSE(harness::exists(meta)) << "every ban has the default length and no label";
  store.reset();
  store = open();
  EXPECT_EQ(listed(*store), "10.0.0.1-1800000005\n");
  EXPECT_EQ(harness::read_file(db), "10.0.0.1-1800000005\n") << "compacted when opened";
}

TEST_F(BanStore, LoadDropsWhatNamesNoBanAndTakesFutureStampsAsNow) {
  struct load_case {
    std::string file;
    std::string compacted;
    std::size_t dropped;
    std::size_t future;
  };
  const load_case cases[] = {
      {"", "", 0, 0},
      {"10.0.0.1-100\n10.0.0.2-2", "10.0.0.1-100\n", 1, 0},
      {"10.0.0.1-100\n10.0.0.1", "10.0.0.1-100\n", 1, 0},
      {"reboot-100\n$(reboot)-100\n10.0.0.0/8-100\n10.0.0.1-100\n", "10.0.0.1-100\n", 3, 0},
      {"10.0.0.1-100\n10.0.0.1-0\n10.0.0.1-0\n", "", 0, 0},
      {"2001:DB8:0:0::1-100\n", "2001:db8::1-100\n", 0, 0},
      // Dotted decimal as inet_pton reads it: four numbers to 255, no leading zero.
      {"010.0.0.1-100\n10.0.0.256-100\n10.0.0.1.2-100\n10.0.1-100\n0.0.0.0-100\n", "0.0.0.0-100\n",
       4, 0},
      {"255.255.255.255-100\n::ffff:10.0.0.3-100\n", "10.0.0.3-100\n255.255.255.255-100\n", 0, 0},
      // Within a sweep of now is not the future; past it, the stamp is now.
      {"10.0.0.1-1800000060\n10.0.0.2-1800000061\n", "10.0.0.2-1800000000\n10.0.0.1-1800000060\n",
       0, 1},
  };
  for (const load_case& c : cases) {
    harness::write_file(db, c.file);
    const auto store = open();
    EXPECT_EQ(listed(*store), c.compacted) << testing::PrintToString(c.file);
    EXPECT_EQ(harness::file_bans(db), c.compacted);
    EXPECT_EQ(harness::line_count(db), store->size());
    EXPECT_EQ(store->dropped(), c.dropped) << testing::PrintToString(c.file);
    EXPECT_EQ(store->future(), c.future) << testing::PrintToString(c.file);
  }
}

TEST_F(BanStore, LengthsAndLabelsLiveInTheMetaFileOnlyWhenTheyDifferFromTheDefault) {
  auto store = open();
  put(*store, {ban("10.0.0.1", now)});
  EXPECT_FALSE(harness::exists(meta));
  put(*store, {ban("10.0.0.2", now, 3600, "failed password", "host-a"),
               ban("10.0.0.3", now, length, "manual")});
  EXPECT_EQ(harness::read_file(meta),
            "10.0.0.2 1800000000 3600 failed_password host-a\n"
            "10.0.0.3 1800000000 600 manual -\n");
  // A restart without meta line gets the default again: the old line's stamp no longer matches.
  put(*store, {ban("10.0.0.3", now + 1)});
  store.reset();
  store = open();
  const auto found = [&](const std::string& ip) { return store->get(store->find(key(ip))); };
  EXPECT_EQ(found("10.0.0.1").duration, length);
  EXPECT_EQ(found("10.0.0.2").duration, 3600);
  EXPECT_EQ(found("10.0.0.2").reason, "failed_password");
  EXPECT_EQ(found("10.0.0.2").origin, "host-a");
  EXPECT_EQ(found("10.0.0.3").duration, length);
  EXPECT_EQ(found("10.0.0.3").reason, "");
  EXPECT_EQ(harness::read_file(meta), "10.0.0.2 1800000000 3600 failed_password host-a\n")
      << "compacted with the list";
  // A lost or garbled meta file costs lengths and labels, never a ban.
  store.reset();
  harness::write_file(meta, "10.0.0.2 x\nnonsense\n10.0.0.2 1800000000 99999999999 a b\n");
  store = open();
  EXPECT_EQ(store->size(), 3u);
  EXPECT_EQ(found("10.0.0.2").duration, length);
}

// A ban's ports follow its service as the seventh word, only for a ban that
// has them; a ban with ports and no service writes "-" for the service. What
// the seventh word cannot be read as (not ascending ports 1-65535) closes
// every port.
TEST_F(BanStore, PortsAreTheMetaLinesSeventhWordAndADamagedOneClosesEveryPort) {
  auto store = open();
  stored_ban ssh = ban("10.0.0.1", now, 3600, "failures");
  ssh.service = "sshd";
  ssh.ports = "22,2222";
  stored_ban bare = ban("10.0.0.2", now, length);
  bare.ports = "443";
  stored_ban all = ban("10.0.0.3", now, 3600, "failures");
  all.service = "web";
  put(*store, {ssh, bare, all});
  EXPECT_EQ(harness::read_file(meta),
            "10.0.0.1 1800000000 3600 failures - sshd 22,2222\n"
            "10.0.0.2 1800000000 600 - - - 443\n"
            "10.0.0.3 1800000000 3600 failures - web\n");
  store.reset();
  store = open();
  const auto found = [&](const std::string& ip) { return store->get(store->find(key(ip))); };
  EXPECT_EQ(found("10.0.0.1").ports, "22,2222");
  EXPECT_EQ(found("10.0.0.1").service, "sshd");
  EXPECT_EQ(found("10.0.0.2").ports, "443");
  EXPECT_EQ(found("10.0.0.2").service, "");
  EXPECT_EQ(found("10.0.0.3").ports, "");

  struct damaged {
    std::string word;
    std::string read;
  };
  for (const damaged& d : {damaged{"22,443", "22,443"}, damaged{"443,22", ""}, damaged{"22,22", ""},
                           damaged{"0", ""}, damaged{"65536", ""}, damaged{"22,", ""},
                           damaged{"-", ""}, damaged{"x", ""}, damaged{"65535", "65535"}}) {
    SCOPED_TRACE(d.word);
    store.reset();
    harness::write_file(meta, "10.0.0.1 1800000000 3600 failures - sshd " + d.word + "\n");
    store = open();
    EXPECT_EQ(found("10.0.0.1").ports, d.read);
    EXPECT_EQ(found("10.0.0.1").duration, 3600) << "the rest of the line holds";
  }
}

TEST_F(BanStore, DeadLinesPastTheLiveOnesBy4096AreCompactedAway) {
  auto store = open();
  put(*store, {ban("10.0.0.1", now), ban("10.0.0.2", now)});
  std::size_t longest = 0;
  for (time_t i = 1; i <= 5000; i += 10) {
    std::vector<stored_ban> restarts;
    for (time_t j = i; j < i + 10; ++j)
      restarts.push_back(ban("10.0.0.1", now + j));
    put(*store, restarts);
    longest = std::max(longest, harness::line_count(db));
  }
  EXPECT_LE(longest, 2u + 4096u + 10u);
  EXPECT_LT(harness::line_count(db), 5000u);
  EXPECT_EQ(harness::file_bans(db), "10.0.0.2-1800000000\n10.0.0.1-1800005000\n");
  EXPECT_EQ(listed(*store), harness::file_bans(db));
}

// The file reads as it always did once every ban is gone: empty, not a
// journal of bans and their lifts.
TEST_F(BanStore, TheLastLiftLeavesAnEmptyFile) {
  auto store = open();
  put(*store, {ban("10.0.0.1", now), ban("2001:db8::1", now)});
  store->erase({key("10.0.0.1")});
  EXPECT_EQ(harness::read_file(db), "10.0.0.1-1800000000\n2001:db8::1-1800000000\n10.0.0.1-0\n");
  store->erase({key("2001:db8::1")});
  EXPECT_EQ(harness::read_file(db), "");
}

// The index against a plain map, through a seeded run of inserts, restarts
// and erases that makes the index grow and wrap and erases inside its runs.
TEST_F(BanStore, TheIndexAgreesWithAMapThroughInsertsAndErases) {
  std::mt19937 rng(20261224);
  strings pool;
  for (int i = 0; i < 1500; ++i) {
    pool.push_back(i % 3 == 0 ? "2001:db8::" + std::to_string(i)
                   : i % 3 == 1
                       ? "2001:db8:" + std::to_string(i) + "::/64"
                       : "10.4." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  }
  auto store = open();
  std::map<std::string, time_t> model;
  int mismatches = 0;
  for (int round = 0; round < 300; ++round) {
    // Grows first, then shrinks, then churns; an address at most once a round.
    const unsigned erase_share = round < 100 ? 20 : round < 200 ? 80 : 50;
    std::vector<stored_ban> puts;
    std::vector<ban_key> erases;
    std::map<std::string, bool> touched;
    for (int n = 0; n < 40; ++n) {
      const std::string& ip = pool[rng() % pool.size()];
      if (touched[ip]) continue;
      touched[ip] = true;
      if (rng() % 100 < erase_share) {
        erases.push_back(key(ip));
        model.erase(ip);
      } else {
        puts.push_back(ban(ip, now + round));
        model[ip] = now + round;
      }
    }
    store->erase(erases);
    put(*store, puts);
    for (const std::string& ip : pool) {
      const std::uint32_t slot = store->find(key(ip));
      const auto it = model.find(ip);
      mismatches += (slot != ban_store::none) != (it != model.end());
      if (slot != ban_store::none && it != model.end())
        mismatches += store->get(slot).banned_at != it->second;
    }
    mismatches += store->size() != model.size();
  }
  EXPECT_EQ(mismatches, 0);
  std::vector<velkor::_ban> expected;
  for (const auto& [ip, at] : model)
    expected.push_back({ip, at});
  EXPECT_EQ(listed(*store), harness::as_file(expected));
  EXPECT_EQ(harness::file_bans(db), harness::as_file(expected));
  store.reset();
  EXPECT_EQ(listed(*open(now + 300)), harness::as_file(expected)) << "and so does the file";
}

TEST_F(BanStore, DueBansComeEarliestFirstAndARestartedBanAtItsNewTime) {
  auto store = open();
  put(*store, {ban("10.0.0.1", now, 300), ban("10.0.0.2", now, 100), ban("10.0.0.3", now, 200),
               ban("10.0.0.4", now, 400)});
  put(*store, {ban("10.0.0.2", now + 250, 100)});  // due at +350 now
  const auto texts = [](const std::vector<ban_key>& keys) {
    strings out;
    for (const ban_key& k : keys)
      out.push_back(velkor::internal::to_text(k));
    return out;
  };
  EXPECT_EQ(texts(store->due(now + 99, 10)), strings{});
  EXPECT_EQ(texts(store->due(now + 300, 10)), (strings{"10.0.0.3", "10.0.0.1"}));
  EXPECT_EQ(texts(store->due(now + 300, 1)), strings{"10.0.0.3"}) << "at most max";
  EXPECT_EQ(texts(store->due(now + 300, 10)), (strings{"10.0.0.3", "10.0.0.1"}))
      << "due until erased";
  store->erase({key("10.0.0.3")});
  EXPECT_EQ(texts(store->due(now + 1000, 10)), (strings{"10.0.0.1", "10.0.0.2", "10.0.0.4"}));
}

// Two entries of one due time for one ban (a restart in the same second, a
// batch naming an address twice) must not make it due twice.
TEST_F(BanStore, ABanRestartedAtTheSameSecondIsDueOnce) {
  auto store = open();
  put(*store, {ban("10.0.0.1", now), ban("10.0.0.1", now)});
  put(*store, {ban("10.0.0.1", now)});
  EXPECT_EQ(store->due(now + length, 10).size(), 1u);
  EXPECT_EQ(store->due(now + length, 10).size(), 1u);
}

TEST_F(BanStore, AShiftMovesEveryStampAndKeepsEachBansLength) {
  auto store = open();
  put(*store, {ban("10.0.0.1", now, 60), ban("10.0.0.2", now, 120)});
  store->shift(-600);
  EXPECT_EQ(harness::read_file(db), "10.0.0.1-1799999400\n10.0.0.2-1799999400\n")
      << "rewritten with the new stamps";
  EXPECT_TRUE(store->due(now - 541, 10).empty());
  EXPECT_EQ(store->due(now - 540, 10), std::vector<ban_key>{key("10.0.0.1")});
  store->shift(1200);
  EXPECT_EQ(store->get(store->find(key("10.0.0.2"))).banned_at, now + 600);
  EXPECT_EQ(store->due(now + 660, 10), std::vector<ban_key>{key("10.0.0.1")});
}

// A file that is compact already (one line per live ban, in the form the
// store writes, and a meta line for each ban that needs one) is opened
// without a rewrite, and appended to; anything else is rewritten.
TEST_F(BanStore, OpeningACompactFileWritesNothing) {
  struct open_case {
    std::string file;
    std::string meta;  // "" for none
    bool rewritten;
  };
  const open_case cases[] = {
      {"10.0.0.1-1800000000\n2001:db8::1-1800000001\n", "", false},
      {"10.0.0.1-1800000000\n", "10.0.0.1 1800000000 7200 manual -\n", false},
      {"", "", false},
      {"10.0.0.1-1800000000\n10.0.0.1-1800000005\n", "", true},                // restarted
      {"10.0.0.1-1800000000\n10.0.0.2-1800000000\n10.0.0.2-0\n", "", true},    // lifted
      {"10.0.0.1-1800000000\n", "10.0.0.1 1799999999 7200 manual -\n", true},  // stale meta
      {"2001:DB8::1-1800000000\n", "", true},                                  // another spelling
      {"10.0.0.1-1800000000\n10.0.0.2-18", "", true},                          // cut short
  };
  for (const open_case& c : cases) {
    harness::write_file(db, c.file);
    if (!c.meta.empty()) harness::write_file(meta, c.meta);
    struct stat before {};
    ASSERT_EQ(stat(db.c_str(), &before), 0);
    auto store = open();
    struct stat after {};
    ASSERT_EQ(stat(db.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten) << c.file;
    put(*store, {ban("10.0.0.7", now)});
    EXPECT_EQ(harness::file_bans(db), listed(*store)) << c.file;
    store.reset();
    unlink(db.c_str());
    unlink(meta.c_str());
  }
}

// The files as release 0.3.0 wrote them load with their lengths and labels.
TEST_F(BanStore, TheFilesOfRelease030Load) {
  harness::write_file(db,
                      "10.0.0.1-1800000000\n2001:db8::/64-1800000010\n10.0.0.2-1800000020\n"
                      "10.0.0.2-0\n10.0.0.1-1800000030\n");
  harness::write_file(meta,
                      "2001:db8::/64 1800000010 86400 failed-password -\n"
                      "10.0.0.1 1800000030 3600 fleet host-7\n");
  auto store = open(now + 40);
  EXPECT_EQ(listed(*store), "2001:db8::/64-1800000010\n10.0.0.1-1800000030\n");
  const stored_ban v4 = store->get(store->find(key("10.0.0.1")));
  EXPECT_EQ(v4.duration, 3600);
  EXPECT_EQ(v4.reason, "fleet");
  EXPECT_EQ(v4.origin, "host-7");
  const stored_ban net = store->get(store->find(key("2001:db8::/64")));
  EXPECT_EQ(net.duration, 86400);
  EXPECT_EQ(net.reason, "failed-password");
}

}  // namespace
