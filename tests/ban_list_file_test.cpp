// The ban list file under a killed process and a full disk.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ban_list_file.h"
#include "fendrix.h"
#include "harness.h"

namespace {

std::string nth_address(std::size_t n) {
  return "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
         std::to_string(n & 255);
}

// True when `text` is well-formed lines for addresses 1, 2, ... in order; their count in `count`.
bool is_complete_prefix(const std::string& text, std::size_t& count) {
  std::istringstream in(text);
  count = 0;
  for (std::string entry; std::getline(in, entry);) {
    const std::string address = nth_address(++count) + "-";
    // The min keeps substr from throwing when a torn line is shorter than its address.
    const std::string time = entry.substr(std::min(address.size(), entry.size()));
    if (entry.compare(0, address.size(), address) != 0 || time.empty() ||
        time.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
  }
  return text.empty() || text.back() == '\n';
}

TEST(BanListFile, SurvivesTheProcessBeingKilledAtAnyMoment) {
  harness::temp_dir dir;
  harness::fake_firewall firewall;
  const std::string db = dir / "fendrix.db";
  std::mt19937 rng(std::random_device{}());
  constexpr int rounds = 200;
  int unreadable = 0;
  int lost = 0;
  std::size_t kept = 0;
  for (int round = 0; round < rounds; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      velkor::fendrix manager(525600, 30, 3, db);
      // Numbering resumes after the bans already loaded, so the file stays one unbroken run from
      // address 1 across all rounds. The loop has no exit: the child never gets back into the test
      // code.
      for (std::size_t n = manager.bans().size() + 1;; ++n)
        manager.ban(nth_address(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    std::size_t count = 0;
    try {
      // A load that throws leaves count at 0, so the round can also count as lost and, if the file
      // has lines, as unreadable a second time.
      count = harness::make_manager(525600, 30, 3, db)->bans().size();
    } catch (const std::exception& e) {
      std::printf("crash: %s\n", e.what());
      ++unreadable;
    }
    std::size_t lines = 0;
    if (!is_complete_prefix(harness::read_file(db), lines) || lines != count) ++unreadable;
    // Nothing is lifted here, so the number of bans may only grow from one round to the next.
    if (count < kept) ++lost;
    kept = std::max(kept, count);
  }
  std::printf("crash: %d rounds, %zu bans kept, unreadable files: %d, lost bans: %d\n", rounds,
              kept, unreadable, lost);
  EXPECT_EQ(unreadable, 0);
  EXPECT_EQ(lost, 0);
  // Guards against an empty pass, where every kill came before the first ban was written.
  EXPECT_GT(kept, 0u);
}

// The addresses whose last firewall call was an insert: their rule may exist.
std::set<std::string> may_hold_a_rule(const harness::fake_firewall& firewall) {
  std::map<std::string, bool> inserted;
  for (const std::string& call : firewall.ufw_calls()) {
    const std::size_t from = call.find(" from ") + 6;
    // Calls are visited in order, so a later call for the same address overwrites the earlier one.
    inserted[call.substr(from, call.find(" to any comment fendrix") - from)] = call.rfind("prepend ", 0) == 0;
  }
  std::set<std::string> held;
  for (const auto& [ip, last_was_insert] : inserted) {
    if (last_was_insert) held.insert(ip);
  }
  return held;
}

// Bans, restarts and lifts, killed at random moments: the journal, folded,
// must still name every ban whose rule may exist, and load as it reads.
TEST(BanListFile, KilledWhileBanningRestartingAndLiftingTheFileNamesEveryRule) {
  harness::temp_dir dir;
  harness::fake_firewall firewall;
  const std::string db = dir / "fendrix.db";
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  constexpr int rounds = 100;
  int unnamed = 0;
  int misread = 0;
  for (int round = 0; round < rounds; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      velkor::fendrix manager(525600, 30, 3, db);
      for (std::size_t n = 1;; ++n) {
        // Each round starts 4096 addresses further on: round 1 begins at 10.0.16.1.
        const std::size_t base = static_cast<std::size_t>(round) << 12;
        manager.ban(nth_address(base + n));
        if (n > 1) manager.lift(nth_address(base + n - 1));
        // Bans an address again after its lift: n = 6 bans 6, lifts 5 and bans 3, which n = 4 had
        // lifted. The journal thus gets ban, lift and ban lines for one address.
        if (n > 3 && n % 3 == 0) manager.ban(nth_address(base + n - 3));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50000));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // A command the child started may still be running: let it end.
    for (int i = 0; i < 500 && harness::exists(firewall.bin() + "/running"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Read before a manager opens the file, since loading may compact it and the comparison needs
    // what the child left.
    const std::string named = harness::file_bans(db);
    for (const std::string& ip : may_hold_a_rule(firewall))
      unnamed += named.find(ip + "-") == std::string::npos;
    try {
      misread += harness::as_file(harness::make_manager(525600, 30, 3, db)->bans()) != named;
    } catch (const std::exception& e) {
      std::printf("crash: %s\n", e.what());
      ++misread;
    }
  }
  std::printf(
      "crash: seed %u, %d rounds, %zu bans named, rules the file does not name: %d, "
      "loads that differ from the file: %d\n",
      seed, rounds, harness::line_count(db), unnamed, misread);
  EXPECT_EQ(unnamed, 0) << "seed " << seed;
  EXPECT_EQ(misread, 0) << "seed " << seed;
}

// Fills the filesystem holding `dir` until writes fail.
void fill(const std::string& path) {
  std::ofstream filler(path, std::ios::binary);
  const std::string block(4096, 'x');
  // Flushing each block makes a full disk show at once instead of leaving data in the stream's
  // buffer.
  while (filler.write(block.data(), block.size()) && filler.flush()) {
  }
}

TEST(BanListFile, AFullDiskRefusesTheBanAndKeepsTheOldFile) {
  if (geteuid() != 0) {
    // On CI a missing root fails the test, so that it cannot be skipped unnoticed.
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
      FAIL() << "needs root to mount a small filesystem";
    }
    GTEST_SKIP() << "needs root to mount a small filesystem";
  }
  harness::temp_dir dir;
  harness::fake_firewall firewall;
  const std::string db = dir / "fendrix.db";
  const bool passed = harness::in_child([&] {
    // The order matters: a mount namespace of its own first, then private propagation, so that the
    // tmpfs put over the directory last does not show up outside.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("fendrix-full", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
      std::perror("full disk: cannot mount");
      return false;
    }
    auto manager = harness::make_manager(60, 30, 3, db);
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "2001:db8::3"}) {
      if (!manager->ban(ip)) return false;
    }
    fill(dir / "filler");
    // Lines are appended: the file's last block may still take a few. The
    // first ban that needs a block more is refused, with no command run.
    velkor::ban_outcome outcome;
    std::string before;
    std::size_t calls = 0;
    for (int n = 4; n < 1000 && outcome.status != velkor::ban_status::file_error; ++n) {
      // Taken anew before each ban, so after the loop both hold the state just before the refused
      // one. At some 20 bytes a line, a 4096-byte block is full after about 200 bans, well within
      // the limit.
      before = harness::read_file(db);
      calls = firewall.ufw_calls().size();
      outcome = manager->ban(harness::request("10.0.1." + std::to_string(n % 250)));
    }
    const bool refused =
        outcome.status == velkor::ban_status::file_error &&
        outcome.message == "cannot write ban list " + db + ": No space left on device" &&
        firewall.ufw_calls().size() == calls;
    // The refused line is cut off again; no temporary file is left.
    const bool intact = harness::read_file(db) == before &&
                        harness::file_bans(db) == harness::as_file(manager->bans()) &&
                        harness::list_dir(dir.path()) ==
                            std::vector<std::string>{"fendrix.db", "fendrix.db.lock", "filler"};
    // Frees the space only after the directory listing, which expects the filler; the same manager
    // must then accept bans again.
    unlink((dir / "filler").c_str());
    const bool recovered =
        manager->ban("10.0.0.5") && harness::file_bans(db) == harness::as_file(manager->bans());
    return refused && intact && recovered;
  });
  EXPECT_TRUE(passed);
}

}  // namespace
