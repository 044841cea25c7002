// Hooks: their arguments exactly as given, one each whatever a value holds,
// a clean environment, a timeout that kills, and run() that never waits.

#include "hooks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using console::hook_runner;
using console::hook_values;

// A hook that writes its arguments, one a line, then its environment, to
// OUT, waiting SLEEP seconds first.
std::string write_hook(const harness::temp_dir& dir, const std::string& name, int sleep = 0) {
  const std::string path = dir / name;
  // The arguments go to a temporary name that is moved into place last, so once the output exists
  // both it and the environment file are complete. The angle brackets make an empty argument
  // visible as <>. FENDRIX_OUT comes from the hook value named out.
  harness::write_file(path, "#!/bin/sh\nsleep " + std::to_string(sleep) +
                                "\nout=\"$FENDRIX_OUT\"\n"
                                "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done >\"$out.tmp\"\n"
                                "env | sort >\"$out.env\"\nmv \"$out.tmp\" \"$out\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Polls up to 1000 times, 10 ms apart, so it gives up after about ten seconds, and returns early
// once the file exists.
bool wait_for(const std::string& path) {
  for (int i = 0; i < 1000 && !harness::exists(path); ++i)
    std::this_thread::sleep_for(10ms);
  return harness::exists(path);
}

TEST(ConsoleHooks, ExpandsEachPlaceholderInsideItsOwnArgument) {
  // The reason is itself a placeholder, which shows that expansion is a single pass: {reason}
  // becomes {address} and stays so, not 192.0.2.1.
  const hook_values values{
      {"address", "192.0.2.1"}, {"service", "a service; rm -rf /"}, {"reason", "{address}"}};
  // Unknown names and stray braces pass through as they are, and the service's spaces and
  // semicolon stay inside one argument.
  const std::vector<std::string> argv{"/bin/x",    "{address}", "--svc={service}", "{reason}",
                                      "{unknown}", "{",         "}{address}{"};
  const std::vector<std::string> want{"/bin/x",     "192.0.2.1", "--svc=a service; rm -rf /",
                                      "{address}",  "{unknown}", "{",
                                      "}192.0.2.1{"};
  EXPECT_EQ(console::expand_hook(argv, values), want);
  EXPECT_EQ(console::hook_problem({}), "a hook needs a program");
  EXPECT_EQ(console::hook_problem({"mail"}), "a hook's program must be an absolute path");
  EXPECT_EQ(console::hook_problem({"/usr/bin/mail"}), "");
}

TEST(ConsoleHooks, GetsExactlyItsArgumentsAndACleanEnvironment) {
  harness::temp_dir dir;
  ::setenv("FENDRIX_SECRET_OF_THE_DAEMON", "leak", 1);
  const std::string hook = write_hook(dir, "hook");
  hook_runner runner(5000ms);
  // No argument refers to out, so the script learns its output path from the environment alone.
  const hook_values values{
      {"address", "192.0.2.1"}, {"service", "nginx auth"}, {"out", dir / "out"}};
  ASSERT_TRUE(runner.run(
      console::expand_hook({hook, "{address}", "{service}", "", "a'b\"c $HOME"}, values), values));
  ASSERT_TRUE(runner.wait_idle(10s));
  ::unsetenv("FENDRIX_SECRET_OF_THE_DAEMON");
  // The quotes and $HOME arrive literally, which they would not if a shell had parsed the command
  // line, and the empty argument still counts as one.
  EXPECT_EQ(harness::read_file(dir / "out"), "<192.0.2.1>\n<nginx auth>\n<>\n<a'b\"c $HOME>\n");
  const std::string env = harness::read_file(dir / "out.env");
  EXPECT_NE(env.find("FENDRIX_ADDRESS=192.0.2.1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("FENDRIX_SERVICE=nginx auth\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
  // The variable was set in this process before the hook ran, so finding it here would mean the
  // parent's environment had been passed on.
  EXPECT_EQ(env.find("SECRET"), std::string::npos) << env;
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
  EXPECT_EQ(runner.counters().succeeded, 1u);
}

TEST(ConsoleHooks, AHangingHookIsKilledAfterItsTimeoutAndNeverHoldsUpTheCaller) {
  harness::temp_dir dir;
  const std::string slow = write_hook(dir, "slow", 60);
  const std::string quick = write_hook(dir, "quick");
  // With one hook at a time the quick one can start only after the slow one, which sleeps 60
  // seconds, has been killed at 300 ms.
  hook_runner runner(300ms, 1);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(runner.run({slow}, {{"out", dir / "slow.out"}}));
  ASSERT_TRUE(runner.run({quick, "after"}, {{"out", dir / "quick.out"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // not the hook's 60
  ASSERT_TRUE(wait_for(dir / "quick.out"));                  // runs once the slow one is gone
  EXPECT_TRUE(runner.wait_idle(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  // The script sleeps before it writes, so a hook killed in its sleep leaves no output.
  EXPECT_FALSE(harness::exists(dir / "slow.out"));
  const auto c = runner.counters();
  EXPECT_EQ(c.timed_out, 1u);
  EXPECT_EQ(c.succeeded, 1u);
}

TEST(ConsoleHooks, RunsABoundedNumberAtOnceAndDropsPastItsQueue) {
  harness::temp_dir dir;
  // Each hook leaves a mark, sleeps, and counts the marks it saw.
  const std::string hook = dir / "busy";
  // A hook sets its own mark before sleeping and removes it last, so its count includes itself: 1
  // when alone, 2 with one other running.
  harness::write_file(hook,
                      "#!/bin/sh\n: >\"$FENDRIX_DIR/running.$FENDRIX_N\"\nsleep 0.3\n"
                      "ls \"$FENDRIX_DIR\" | grep -c running >\"$FENDRIX_DIR/seen.$FENDRIX_N\"\n"
                      "rm \"$FENDRIX_DIR/running.$FENDRIX_N\"\n");
  ::chmod(hook.c_str(), 0755);
  const std::string marks = dir / "marks";
  ::mkdir(marks.c_str(), 0755);
  hook_runner runner(10000ms, 2, 4);
  int queued = 0;
  // Each accepted run adds 1. The total depends on how many hooks the runner has taken off the
  // queue before the loop ends, hence a range below rather than one number.
  for (int i = 0; i < 10; ++i)
    queued += runner.run({hook}, {{"dir", marks}, {"n", std::to_string(i)}});
  EXPECT_GE(queued, 4);
  EXPECT_LE(queued, 6);  // 4 wait, and at most 2 taken to run already
  ASSERT_TRUE(runner.wait_idle(30s));
  const auto c = runner.counters();
  EXPECT_EQ(c.succeeded, static_cast<std::uint64_t>(queued));
  EXPECT_EQ(c.dropped, static_cast<std::uint64_t>(10 - queued));
  // A dropped run never wrote a count, so an empty read is passed over; stoi would throw on it.
  for (int i = 0; i < 10; ++i) {
    const std::string seen = harness::read_file(marks + "/seen." + std::to_string(i));
    if (!seen.empty()) {
      EXPECT_LE(std::stoi(seen), 2) << i;
    }
  }
}

TEST(ConsoleHooks, AProgramThatCannotStartCountsAsFailed) {
  hook_runner runner(1000ms);
  // Being accepted does not mean the program started: the failure shows only in the counters, once
  // the runner is idle.
  ASSERT_TRUE(runner.run({"/nonexistent/hook"}, {}));
  ASSERT_TRUE(runner.wait_idle(10s));
  EXPECT_EQ(runner.counters().failed, 1u);
}

}  // namespace
