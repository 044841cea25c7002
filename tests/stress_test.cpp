// Many threads on one ban manager while its worker sweeps as fast as the
// virtual clock allows, against a fake firewall that fails at random. Set
// FENDRIX_STRESS_SEED to repeat a run.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fendrix.h"
#include "harness.h"
#include "virtual_clock.h"

namespace {

enum class behaviour { healthy, refusing, stuck };

struct tally {
  int prepends = 0;
  int deletes = 0;
  int rules = 0;  // as the firewall would hold them
};

std::string address_of(const std::string& call) {
  const std::size_t from = call.find(" from ") + 6;
  return call.substr(from, call.find(" to any comment fendrix") - from);
}

TEST(Stress, ThreadsWorkerAndAFlakyFirewallKeepTheBooks) {
  const char* given = std::getenv("FENDRIX_STRESS_SEED");
  const unsigned seed = given != nullptr ? std::stoul(given) : std::random_device{}();
  std::mt19937 rng(seed);
  constexpr int thread_count = 8;
  constexpr int operations_each = 250;

  harness::temp_dir dir;
  harness::fake_firewall firewall;
  std::vector<std::string> pool;
  std::map<std::string, behaviour> behaviours;
  for (int i = 0; i < 300; ++i) {
    const std::string ip = i % 4 == 0 ? "2001:db8::" + std::to_string(i)
                                      : "10.3." + std::to_string(i / 100) + "." + std::to_string(i);
    pool.push_back(ip);
    const unsigned roll = rng() % 100;
    behaviour& b = behaviours[ip];
    b = roll < 70 ? behaviour::healthy : roll < 85 ? behaviour::refusing : behaviour::stuck;
    if (b == behaviour::refusing) {
      firewall.answer("prepend", ip, "ERROR: problem running iptables\n");
      firewall.answer("delete", ip, "Could not delete non-existent rule\n");
    } else if (b == behaviour::stuck) {
      firewall.answer("delete", ip, "ERROR: problem running iptables\n");
    }
  }
  std::vector<std::string> white_from_start(pool.begin(), pool.begin() + 20);

  auto manager = harness::make_manager(0, 1, 3, dir / "fendrix.db");
  manager->add_white_list(white_from_start);
  std::vector<std::string> white_later;
  std::mutex white_later_mtx;

  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, thread_seed = rng()] {
      std::mt19937 local(thread_seed);
      for (int i = 0; i < operations_each; ++i) {
        const std::string& ip = pool[local() % pool.size()];
        const unsigned op = local() % 100;
        if (op < 30) {
          manager->ban(ip);
        } else if (op < 60) {
          manager->fail(ip);
        } else if (op < 75) {
          manager->unfail(ip);
        } else if (op < 78) {
          manager->add_white_list(ip);
          std::lock_guard<std::mutex> lock(white_later_mtx);
          white_later.push_back(ip);
        } else {
          manager->is_in_white_list(ip);
        }
      }
    });
  }
  harness::sweep_until_joined(threads);

  int mismatches = 0;
  // Once white-listed, an address reaches the firewall no more.
  const std::size_t calls_before = firewall.ufw_calls().size();
  for (const auto& list : {white_from_start, white_later}) {
    for (const std::string& ip : list) {
      manager->ban(ip);
      for (int i = 0; i < 3; ++i)
        manager->fail(ip);
    }
  }
  mismatches += firewall.ufw_calls().size() != calls_before;
  // After a successful change the file holds exactly the list in memory.
  firewall.answer("prepend", "Rule inserted\n");
  EXPECT_TRUE(manager->ban("192.0.2.1"));
  mismatches += harness::file_bans(dir / "fendrix.db") != harness::as_file(manager->bans());
  vclock::advance(60);

  // Per address, the firewall sees a rule made (and made sure of again by a
  // restarted ban), then lifted, and so on: never a delete of a rule the
  // library did not make. A refused insert leaves nothing to lift; a failing
  // delete keeps its ban, which is tried again at every sweep.
  std::map<std::string, tally> tallies;
  for (const std::string& call : firewall.ufw_calls()) {
    const std::string ip = address_of(call);
    tally& t = tallies[ip];
    const behaviour b = behaviours.count(ip) != 0 ? behaviours[ip] : behaviour::healthy;
    if (call.rfind("prepend ", 0) == 0) {
      ++t.prepends;
      t.rules = b != behaviour::refusing;
    } else {
      ++t.deletes;
      mismatches += t.rules != 1;
      t.rules -= b == behaviour::healthy;
    }
  }
  int bans = 0;
  int lifts = 0;
  std::size_t stuck = 0;
  for (const auto& [ip, t] : tallies) {
    bans += t.prepends;
    lifts += t.deletes;
    const behaviour b = behaviours.count(ip) != 0 ? behaviours.at(ip) : behaviour::healthy;
    mismatches += b == behaviour::healthy && (t.rules != 0 || t.deletes == 0);
    mismatches += b == behaviour::refusing && t.deletes != 0;
    stuck += b == behaviour::stuck && t.rules == 1;
    mismatches += b == behaviour::stuck && t.rules == 1 && !manager->is_banned(ip);
  }
  mismatches += manager->bans().size() != stuck;
  for (const std::string& ip : white_from_start)
    mismatches += tallies.count(ip) != 0;
  mismatches += !harness::read_file(firewall.bin() + "/overlap.log").empty();

  std::printf("stress: seed %u, %d threads, %d operations, %d bans, %d lifts, mismatches: %d\n",
              seed, thread_count, thread_count * operations_each, bans, lifts, mismatches);
  EXPECT_EQ(mismatches, 0) << "seed " << seed;
  EXPECT_GT(bans, 100);
}

}  // namespace
