#include "dry_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "harness.h"
#include "options.h"

namespace {

using ssh_watch::failure_counter;

// 11:00:00 of some day, in seconds.
constexpr time_t eleven = 1704884400;

TEST(FailureCounter, BansTheLimitthFailureInsideAnySpan) {
  // Seven failures in eight seconds across the end of the span that the
  // first failure opened: limit 5 in 10 minutes bans at the fifth of the
  // last seven.
  failure_counter counter(10, 5);
  EXPECT_FALSE(counter.fail("203.0.113.5", eleven));
  for (const time_t second : {596, 597, 598, 601}) {
    EXPECT_FALSE(counter.fail("203.0.113.5", eleven + second)) << second;
  }
  EXPECT_TRUE(counter.fail("203.0.113.5", eleven + 602));
  // The record is forgotten with the ban.
  EXPECT_FALSE(counter.fail("203.0.113.5", eleven + 603));
}

TEST(FailureCounter, CountsEachAddressApartAndForgetsFailuresOutsideTheSpan) {
  failure_counter counter(1, 3);
  EXPECT_FALSE(counter.fail("203.0.113.5", eleven));
  EXPECT_FALSE(counter.fail("203.0.113.6", eleven));
  EXPECT_FALSE(counter.fail("203.0.113.5", eleven + 30));
  EXPECT_FALSE(counter.fail("203.0.113.5", eleven + 61));  // the first is 61 s before
  EXPECT_TRUE(counter.fail("203.0.113.5", eleven + 62));
  EXPECT_FALSE(counter.fail("203.0.113.6", eleven + 62));
}

TEST(FailureCounter, BansTheSecondFailureWithALimitOfZeroOrOne) {
  for (const unsigned limit : {0U, 1U}) {
    failure_counter counter(10, limit);
    EXPECT_FALSE(counter.fail("203.0.113.5", eleven)) << limit;
    EXPECT_TRUE(counter.fail("203.0.113.5", eleven + 1)) << limit;
  }
}

TEST(FailureCounter, ForgivesTheNewestFailures) {
  failure_counter counter(10, 3);
  EXPECT_FALSE(counter.fail("192.0.2.10", eleven));
  EXPECT_FALSE(counter.fail("192.0.2.10", eleven + 500));
  counter.forgive("192.0.2.10", 1);
  // The oldest stays: with it, two more inside its span ban.
  EXPECT_FALSE(counter.fail("192.0.2.10", eleven + 501));
  EXPECT_TRUE(counter.fail("192.0.2.10", eleven + 502));
  counter.forgive("192.0.2.11", 4);  // no record: nothing to forgive
  EXPECT_FALSE(counter.fail("192.0.2.10", eleven + 503));
  counter.forgive("192.0.2.10", 9);  // more than there are
  EXPECT_FALSE(counter.fail("192.0.2.10", eleven + 504));
  EXPECT_FALSE(counter.fail("192.0.2.10", eleven + 505));
  EXPECT_TRUE(counter.fail("192.0.2.10", eleven + 506));
}

// The dry run's counting of connections' lines: an operator who mistypes
// twice and gets in is forgiven, a refused account counts once its
// connection's address is known, and the attacker reaches the limit.
TEST(DryRun, CountsEachConnectionsLines) {
  unsetenv("SSH_CLIENT");
  harness::temp_dir dir;
  const std::string pam =
      "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
      "rhost=192.0.2.10  user=ops";
  harness::write_file(
      dir / "auth.log",
      "Jan 10 10:00:01 gate sshd[100]: " + pam +
          "\n"
          "Jan 10 10:00:02 gate sshd[100]: Failed password for ops from 192.0.2.10 port 5000 ssh2\n"
          "Jan 10 10:00:03 gate sshd[100]: " +
          pam +
          "\n"
          "Jan 10 10:00:04 gate sshd[100]: Failed password for ops from 192.0.2.10 port 5000 ssh2\n"
          "Jan 10 10:00:05 gate sshd[100]: Accepted password for ops from 192.0.2.10 port 5000 "
          "ssh2\n"
          "Jan 10 10:00:06 gate sshd[101]: Failed password for bob from 192.0.2.10 port 5001 ssh2\n"
          "Jan 10 10:00:07 gate sshd[102]: Failed password for bob from 192.0.2.10 port 5002 ssh2\n"
          "Jan 10 10:00:08 gate sshd[200]: User x not allowed because account is locked\n"
          "Jan 10 10:00:09 gate sshd[200]: Connection closed by invalid user x 203.0.113.5 port "
          "4000 [preauth]\n"
          "Jan 10 10:00:10 gate sshd[201]: Invalid user a from 203.0.113.5 port 4001\n"
          "Jan 10 10:00:11 gate sshd[201]: Failed password for invalid user a from 203.0.113.5 "
          "port 4001 ssh2\n"
          "Jan 10 10:00:12 gate sshd[202]: Failed password for root from 203.0.113.5 port 4002 "
          "ssh2\n");
  ssh_watch::options opts;
  opts.fail_limit = 3;
  opts.dry_run_file = dir / "auth.log";
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(ssh_watch::dry_run(opts, out, err), 0) << err.str();
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(),
            "1\t192.0.2.10\tpam-unix\tsame\n"
            "2\t192.0.2.10\tfailed-password\tnew\n"
            "3\t192.0.2.10\tpam-unix\tsame\n"
            "4\t192.0.2.10\tfailed-password\tnew\n"
            "5\t192.0.2.10\taccepted-password\tforgives 2\n"
            "6\t192.0.2.10\tfailed-password\tnew\n"
            "7\t192.0.2.10\tfailed-password\tnew\n"
            "9\t203.0.113.5\tnot-allowed\tnew\n"
            "10\t203.0.113.5\tinvalid-user\tnew\n"
            "11\t203.0.113.5\tfailed-password\tsame\n"
            "12\t203.0.113.5\tfailed-password\tnew\n"
            "would ban 203.0.113.5\n"
            "lines: 12 read, 11 evidence, 0 skipped (another program's, or too long)\n"
            "attempts 192.0.2.10 4, 2 forgiven\n"
            "attempts 203.0.113.5 3\n");
}

// The summary counts every line read, the lines of other programs and those
// cut too long as skipped, and each address met, white-listed or not; a
// terminal on standard input hears that the dry run waits for it.
TEST(DryRun, EndsWithASummaryOfTheLinesAndAddresses) {
  unsetenv("SSH_CLIENT");
  harness::temp_dir dir;
  harness::write_file(
      dir / "auth.log",
      "Jan 10 10:00:01 gate sshd[100]: Invalid user a from 203.0.113.5 port 4000\n"
      "Jan 10 10:00:02 gate myapp[7]: Invalid user a from 203.0.113.9 port 4000\n"
      "Jan 10 10:00:03 gate sshd[101]: Invalid user b from 198.51.100.7 port 4001\n"
      "Jan 10 10:00:04 gate sshd[102]: Invalid user " +
          std::string(1200, 'x') +
          " from 203.0.113.9 port 4002\n"
          "Jan 10 10:00:05 gate sshd[103]: Invalid user c from 203.0.113.5 port 4003\n"
          "Jan 10 10:00:06 gate sshd[104]: Server listening on :: port 22.\n");
  ssh_watch::options opts;
  opts.white_list = {"198.51.100.0/24"};
  opts.dry_run_file = dir / "auth.log";
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(ssh_watch::dry_run(opts, out, err, true), 0) << err.str();
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(),
            "1\t203.0.113.5\tinvalid-user\tnew\n"
            "3\t198.51.100.7\tinvalid-user\tnew\n"
            "5\t203.0.113.5\tinvalid-user\tnew\n"
            "lines: 6 read, 3 evidence, 2 skipped (another program's, or too long)\n"
            "attempts 203.0.113.5 2\n"
            "attempts 198.51.100.7 1 (white-listed)\n");

  // Standard input, as the dry run reads it, is empty here.
  const int saved = dup(STDIN_FILENO);
  const int empty = open("/dev/null", O_RDONLY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(empty, 0);
  ASSERT_EQ(dup2(empty, STDIN_FILENO), STDIN_FILENO);
  close(empty);
  opts.dry_run_file = "-";
  std::ostringstream waits;
  ASSERT_EQ(ssh_watch::dry_run(opts, out, waits, true), 0);
  EXPECT_EQ(waits.str(),
            "ssh_watch: --dry-run: reading the log from standard input (end it with Ctrl-D)\n");
  std::ostringstream piped;
  ASSERT_EQ(ssh_watch::dry_run(opts, out, piped, false), 0);
  EXPECT_EQ(piped.str(), "");
  dup2(saved, STDIN_FILENO);
  close(saved);
}

}  // namespace
