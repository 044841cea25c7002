// Runs the demonstration driver end to end against the fake firewall and the
// real clock: about 202 seconds.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "exec.h"
#include "harness.h"

namespace {

using strings = std::vector<std::string>;
using std::chrono::seconds;
using std::chrono::steady_clock;

std::string run_demo(const harness::temp_dir& dir) {
  return velkor::exec("cd '" + dir.path() + "' && '" FENDRIX_DEMO "' 2>&1; echo status $?");
}

// A directory for the driver with the fake firewall in its "fake" folder.
struct demo_dir : harness::temp_dir {
  demo_dir() { mkdir((*this / "fake").c_str(), 0755); }
};

TEST(Demo, BansTheSecondAddressAndLiftsItAtTheSecondSweep) {
  demo_dir dir;
  harness::fake_firewall firewall(dir / "fake");
  // The sweeps may look at ufw's state and rules: active, and holding the ban.
  firewall.answer("status", "Status: active\n");
  firewall.answer("show", "Added user rules (see 'ufw status' for running firewall):\n"
                          "ufw deny from 192.168.77.2 comment 'fendrix'\n");
  // A ban left by an earlier run, long due.
  harness::write_file(dir / "fendrix.db", "192.168.77.9-1000\n");
  const auto start = steady_clock::now();
  auto output = std::async(std::launch::async, run_demo, std::cref(dir));

  firewall.wait_for_calls(2);
  const auto first_sweep = steady_clock::now() - start;
  std::this_thread::sleep_for(seconds(2));  // the rewrite follows the delete
  EXPECT_EQ(harness::file_bans(dir / "fendrix.db").find("192.168.77.9"), std::string::npos);
  firewall.wait_for_calls(3);
  const auto second_sweep = steady_clock::now() - start;

  EXPECT_EQ(output.get(), "0\n1\nstatus 0\n");
  const auto end = steady_clock::now() - start;
  // What changed the firewall, leaving out the sweeps' looks at it.
  strings changes;
  for (const std::string& call : firewall.ufw_calls()) {
    if (call != "status" && call != "show added") changes.push_back(call);
  }
  EXPECT_EQ(changes, (strings{"prepend deny from 192.168.77.2 to any comment fendrix",
                              "delete deny from 192.168.77.9 to any comment fendrix",
                              "delete deny from 192.168.77.2 to any comment fendrix"}));
  EXPECT_EQ(harness::file_bans(dir / "fendrix.db"), "");
  EXPECT_GT(first_sweep, seconds(55));
  EXPECT_LT(first_sweep, seconds(70));
  EXPECT_GT(second_sweep, seconds(115));
  EXPECT_LT(second_sweep, seconds(130));
  EXPECT_GT(end, seconds(200));
}

TEST(Demo, ReportsAnUnreadableBanListFile) {
  demo_dir dir;
  harness::fake_firewall firewall(dir / "fake");
  harness::write_file(dir / "fendrix.db", "192.168.77.9-\n");
  EXPECT_EQ(run_demo(dir), "fendrix: stol\nstatus 1\n");
  EXPECT_TRUE(firewall.ufw_calls().empty());
}

}  // namespace
