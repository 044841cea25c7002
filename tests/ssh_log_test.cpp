/*
 * Checks how a log reader turns the lines of an sshd log into evidence: an address, the form of
 * the line, the attempts it adds or takes back, and its time. Many tests are tables run by two
 * helpers. One reads each line with a new reader and so tests parsing alone, the other feeds a
 * list of lines to one reader and so tests what is remembered between lines. That memory ties
 * lines by sshd's pid, or by address where no pid is given, so the order of steps in a sequence
 * matters. Stamps without an offset are read in the process's time zone, which the fixture sets
 * first.
 */
#include "ssh_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using ssh_log::log_reader;
using ssh_log::mode;

// 2024-01-10 12:00:00 UTC; the tests run with TZ=UTC.
constexpr time_t now = 1704888000;

// The fixture holds no reader. Tests make their own, directly or through the helpers, so
// connections remembered in one test cannot change the counts of another. The one thing they share
// is the process's time zone.
class SshLog : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The expected times depend on it: "Jan 10
  // 10:00:03" is expected as now - 7197 (1 h 59 min 57 s before noon), which holds in UTC only. On
  // a host an hour ahead of UTC the same stamp would mean now - 10797.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ value now. Not every conversion function has to look
    // at the variable again by itself, so a zone that was loaded earlier could otherwise stay in
    // use.
    tzset();
  }
};

// Filled by position, so a case that sets attempts has to write the mode before it, as the PAM
// cases do with "mode::normal, 0". Cases that stop after the form expect one attempt from a reader
// in normal mode.
struct line_case {
  std::string line;
  std::optional<std::string> address;  // none: the line is no evidence
  // Compared only when an address is expected. Cases without evidence leave it empty, or keep the
  // form that the line has in the other mode.
  std::string form;
  // The mode the case's reader is made with. The same line can be evidence in one mode and nothing
  // in the other, so a probe has to name aggressive mode here.
  mode m = mode::normal;
  // One is the usual result for a line that a reader sees first. It is 0 for a PAM line that
  // leaves its attempt to a later line, and 3 for a line that syslog marks as repeated 3 times.
  std::size_t attempts = 1;
};

// Each case read by a reader of its own, as the first line it sees.
void expect_cases(const std::vector<line_case>& cases) {
  for (const line_case& c : cases) {
    // A new reader for each case keeps the expected attempts independent of the order of the
    // table. Many cases share pid 4242 and the address 203.0.113.5. With one reader they would
    // look like one connection, where a "Failed password" line after an "Invalid user" line adds 0
    // attempts instead of 1.
    log_reader reader(c.m);
    // The second argument is the moment the log is read at. Stamps without a year need it to find
    // theirs, and a fixed value keeps the result the same on whatever day the tests run.
    const std::optional<ssh_log::evidence> found = reader.read_line(c.line, now);
    if (!c.address) {
      // The text after the check reads through found, which is empty when the check passes. That
      // works because googletest evaluates the streamed part only on failure, and here a failure
      // means that found holds a value.
      EXPECT_FALSE(found) << c.line << "\n  read as " << found->address << " " << found->form;
      continue;
    }
    // ASSERT stops here because the lines below read through found. It returns from this helper
    // only: the remaining cases of the table are not run, but the test that called it goes on with
    // its next statement. ASSERT also needs a function that returns void, so the helper cannot
    // return a result.
    ASSERT_TRUE(found) << c.line;
    EXPECT_EQ(found->address, *c.address) << c.line;
    EXPECT_EQ(found->form, c.form) << c.line;
    EXPECT_EQ(found->attempts, c.attempts) << c.line;
  }
}

// A traditional syslog header with host, program and pid but no year. Lines built with it claim to
// come from the same sshd process, which matters as soon as two of them go to the same reader.
const std::string tag = "Jan 10 10:00:03 gate sshd[4242]: ";

// A PAM line that begins an attempt leaves it to the line after it, which
// names the method: read alone, it reports none.
TEST_F(SshLog, ReadsEveryFailureForm) {
  expect_cases({
      {tag + "Failed password for root from 203.0.113.5 port 40120 ssh2", "203.0.113.5",
       "failed-password"},
      {tag + "Failed password for invalid user admin from 203.0.113.5 port 22 ssh2", "203.0.113.5",
       "failed-password"},
      {tag + "Failed publickey for invalid user git from 203.0.113.5 port 50000 ssh2: RSA "
             "SHA256:5m1u8TtU9p7LxH0m0pY2X1tWvq3d0rZbq9bq6i0bXk0",
       "203.0.113.5", "failed-publickey"},
      {tag + "Failed publickey for invalid user git from 203.0.113.5 port 50000 ssh2",
       "203.0.113.5", "failed-publickey"},
      {tag + "Failed keyboard-interactive/pam for invalid user pi from 198.51.100.7 port 6 ssh2",
       "198.51.100.7", "failed-keyboard-interactive"},
      {tag + "Failed keyboard-interactive/pam for root from 198.51.100.7 port 6 ssh2",
       "198.51.100.7", "failed-keyboard-interactive"},
      {tag + "Failed keyboard-interactive for root from 198.51.100.7 port 6 ssh2", "198.51.100.7",
       "failed-keyboard-interactive"},
      {tag + "Failed hostbased for invalid user x from 198.51.100.7 port 6 ssh2: ED25519 "
             "SHA256:abc, client user \"x\", client host \"h.example\"",
       "198.51.100.7", "failed-hostbased"},
      {tag + "Failed none for invalid user test from 203.0.113.5 port 22 ssh2", "203.0.113.5",
       "failed-none"},
      {tag + "Failed gssapi-with-mic for invalid user test from 203.0.113.5 port 22 ssh2",
       "203.0.113.5", "failed-gssapi"},
      {tag + "Failed password for root from 203.0.113.5 port 40120 ssh1", "203.0.113.5",
       "failed-password"},
      {tag + "Failed password for root from 203.0.113.5 port 40120", "203.0.113.5",
       "failed-password"},
      {tag + "Failed password for root from 203.0.113.5", "203.0.113.5", "failed-password"},
      {tag + "Failed password for illegal user x from 203.0.113.5 port 1 ssh2", "203.0.113.5",
       "failed-password"},
      {tag + "Failed unknown for invalid user x from 203.0.113.5 port 1 ssh2", "203.0.113.5",
       "failed-unknown"},
      {tag + "Failed unknown for root from 203.0.113.5 port 1 ssh2", "203.0.113.5",
       "failed-unknown"},
      {tag + "Failed hostbased for invalid user x from 2001:db8::5 port 6 ssh2: ECDSA "
             "SHA256:Z5v9c0T8pW1qk3Vd8Yl2bqJm6x0cX9o7tVfQv4nR2sA, client user \"x\", client host "
             "\"h.example\"",
       "2001:db8::5", "failed-hostbased"},
      {tag + "Failed publickey for invalid user x from 203.0.113.5 port 7 ssh2: RSA-CERT "
             "SHA256:a ID user@example (serial 9) CA ED25519 SHA256:b",
       "203.0.113.5", "failed-publickey"},
      {tag + "Invalid user admin from 203.0.113.5 port 40112", "203.0.113.5", "invalid-user"},
      {tag + "Invalid user admin from 203.0.113.5", "203.0.113.5", "invalid-user"},
      {tag + "Invalid user  from 203.0.113.5 port 40112", "203.0.113.5", "invalid-user"},
      {tag + "Illegal user admin from 203.0.113.5", "203.0.113.5", "invalid-user"},
      {tag + "error: maximum authentication attempts exceeded for root from 203.0.113.5 port 22 "
             "ssh2 [preauth]",
       "203.0.113.5", "max-attempts"},
      {tag + "error: maximum authentication attempts exceeded for invalid user ubnt from "
             "203.0.113.5 port 22 ssh2 [preauth]",
       "203.0.113.5", "max-attempts"},
      {tag + "Disconnecting invalid user ubnt 203.0.113.5 port 22: Too many authentication "
             "failures [preauth]",
       "203.0.113.5", "too-many-failures"},
      {tag + "Disconnecting authenticating user root 203.0.113.5 port 22: Too many "
             "authentication failures [preauth]",
       "203.0.113.5", "too-many-failures"},
      {tag + "User root from 203.0.113.5 not allowed because not listed in AllowUsers",
       "203.0.113.5", "not-allowed"},
      {tag + "User bin from 203.0.113.5 not allowed because listed in DenyUsers", "203.0.113.5",
       "not-allowed"},
      {tag + "User ops from 203.0.113.5 not allowed because none of user's groups are listed "
             "in AllowGroups",
       "203.0.113.5", "not-allowed"},
      {tag + "User ops from 203.0.113.5 not allowed because a group is listed in DenyGroups",
       "203.0.113.5", "not-allowed"},
      {tag + "User ops from 203.0.113.5 not allowed because not in any group", "203.0.113.5",
       "not-allowed"},
      {tag + "error: PAM: Authentication failure for root from 203.0.113.5", "203.0.113.5",
       "pam-failure", mode::normal, 0},
      {tag + "error: PAM: Authentication failure for illegal user x from 203.0.113.5",
       "203.0.113.5", "pam-failure", mode::normal, 0},
      {tag + "error: PAM: Authentication failure for root from 203.0.113.5 via 192.0.2.1",
       "203.0.113.5", "pam-failure", mode::normal, 0},
      {tag + "error: PAM: authentication error for illegal user x from 203.0.113.5", "203.0.113.5",
       "pam-failure", mode::normal, 0},
      {tag + "error: PAM: Authentication error for root from 203.0.113.5", "203.0.113.5",
       "pam-failure", mode::normal, 0},
      {tag + "error: PAM: User not known to the underlying authentication module for illegal "
             "user x from 203.0.113.5",
       "203.0.113.5", "pam-failure", mode::normal, 0},
      {tag + "error: PAM: User not known to the underlying authentication module for illegal "
             "user x from 203.0.113.5 via 192.0.2.1",
       "203.0.113.5", "pam-failure", mode::normal, 0},
      {tag + "error: PAM: unknown user for illegal user x from 203.0.113.5", "203.0.113.5",
       "pam-failure", mode::normal, 0},
      {tag + "pam_sss(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
             "rhost=203.0.113.5 user=x",
       "203.0.113.5", "pam-unix", mode::normal, 0},
      {tag + "pam_unix(sshd-session:auth): authentication failure; logname= uid=0 euid=0 "
             "tty=ssh ruser= rhost=203.0.113.5  user=root",
       "203.0.113.5", "pam-unix", mode::normal, 0},
      {tag + "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
             "rhost=203.0.113.5  user=root",
       "203.0.113.5", "pam-unix", mode::normal, 0},
      {tag + "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
             "rhost=203.0.113.5",
       "203.0.113.5", "pam-unix", mode::normal, 0},
      {tag + "ROOT LOGIN REFUSED FROM 203.0.113.5 port 22", "203.0.113.5", "root-refused"},
      {tag + "ROOT LOGIN REFUSED FROM 203.0.113.5", "203.0.113.5", "root-refused"},
      {tag + "refused connect from h.example.net (203.0.113.5)", "203.0.113.5", "tcp-wrappers"},
      {tag + "refused connect from 203.0.113.5 (203.0.113.5)", "203.0.113.5", "tcp-wrappers"},
      {tag + "Received disconnect from 203.0.113.5 port 4711:3: com.jcraft.jsch.JSchException: "
             "Auth fail [preauth]",
       "203.0.113.5", "disconnect-auth-fail"},
      {tag + "Received disconnect from 203.0.113.5: 3: com.jcraft.jsch.JSchException: Auth fail "
             "[preauth]",
       "203.0.113.5", "disconnect-auth-fail"},
      {tag + "Received disconnect from 203.0.113.5 port 4711:14: No supported authentication "
             "methods available [preauth]",
       "203.0.113.5", "no-auth-methods"},
      {tag + "Received disconnect from 203.0.113.5 port 4711:14: No authentication methods "
             "available [preauth]",
       "203.0.113.5", "no-auth-methods"},
      // Not failures, or not in normal mode.
      {tag + "Accepted password for ops from 192.0.2.10 port 51000 ssh2", std::nullopt, ""},
      {tag + "Accepted publickey for ops from 192.0.2.10 port 51000 ssh2: ED25519 SHA256:x",
       std::nullopt, ""},
      {tag + "Postponed keyboard-interactive for invalid user x from 203.0.113.5 port 1 ssh2 "
             "[preauth]",
       std::nullopt, ""},
      {tag + "Partial publickey for ops from 192.0.2.10 port 51000 ssh2: ED25519 SHA256:x",
       std::nullopt, ""},
      {tag + "Received disconnect from 192.0.2.10 port 51000:11: disconnected by user",
       std::nullopt, ""},
      {tag + "Received disconnect from 203.0.113.5 port 4711:11: Bye Bye [preauth]", std::nullopt,
       ""},
      {tag + "Connection closed by invalid user admin 203.0.113.5 port 40112 [preauth]",
       std::nullopt, ""},
      {tag + "Did not receive identification string from 203.0.113.5 port 1", std::nullopt, ""},
      {tag + "Server listening on 0.0.0.0 port 22.", std::nullopt, ""},
      {tag + "pam_unix(sshd:auth): check pass; user unknown", std::nullopt, ""},
      {tag + "PAM 2 more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= "
             "rhost=203.0.113.5  user=root",
       std::nullopt, ""},
      {tag + "pam_unix(sshd:session): session opened for user ops(uid=1000) by (uid=0)",
       std::nullopt, ""},
      // Publickey, hostbased and none failures of a known user are how a client
      // looks for its right key: no guess.
      {tag + "Failed publickey for ops from 192.0.2.10 port 51000 ssh2: RSA SHA256:abc",
       std::nullopt, ""},
      {tag + "Failed hostbased for ops from 192.0.2.10 port 51000 ssh2: RSA SHA256:abc, client "
             "user \"ops\", client host \"h\"",
       std::nullopt, ""},
      {tag + "Failed none for ops from 192.0.2.10 port 51000 ssh2", std::nullopt, ""},
      // A line that names no address counts once a line of its pid names it.
      {tag + "User x not allowed because account is locked", std::nullopt, ""},
      {tag + "User ops from h.example not allowed because not listed in AllowUsers", std::nullopt,
       ""},
      {tag + "error: PAM: Authentication failure for root from h.example", std::nullopt, ""},
      {tag + "Disconnecting: Too many authentication failures for root [preauth]", std::nullopt,
       ""},
      {tag + "Failed frobnicate for invalid user x from 203.0.113.5 port 1 ssh2", std::nullopt, ""},
  });
}

// One table is used twice. Read as written, with aggressive readers, its probes must be evidence.
// Read again in normal mode, the same lines must give nothing, so a new probe added here is tested
// in both modes without a second entry.
TEST_F(SshLog, ReadsProbesInAggressiveModeOnly) {
  const mode a = mode::aggressive;
  const std::vector<line_case> probes = {
      {tag + "Did not receive identification string from 203.0.113.5 port 1", "203.0.113.5",
       "no-identification", a},
      {tag + "Did not receive identification string from 203.0.113.5", "203.0.113.5",
       "no-identification", a},
      {tag + "Unable to negotiate with 203.0.113.5 port 4444: no matching key exchange method "
             "found. Their offer: diffie-hellman-group1-sha1 [preauth]",
       "203.0.113.5", "no-matching-kex", a},
      {tag + "Unable to negotiate with 203.0.113.5 port 4444: no matching host key type found. "
             "Their offer: ssh-rsa,ssh-dss [preauth]",
       "203.0.113.5", "no-matching-kex", a},
      {tag + "banner exchange: Connection from 203.0.113.5 port 4444: invalid format",
       "203.0.113.5", "bad-banner", a},
      {tag + "Bad protocol version identification 'GET / HTTP/1.1' from 203.0.113.5 port 4444",
       "203.0.113.5", "bad-banner", a},
      {tag + "Received disconnect from 203.0.113.5 port 4711:11: Bye Bye [preauth]", "203.0.113.5",
       "preauth-disconnect", a},
      {tag + "Connection closed by 203.0.113.5 port 4711 [preauth]", "203.0.113.5",
       "preauth-closed", a},
      {tag + "Connection closed by 203.0.113.5 port 4711", "203.0.113.5", "preauth-closed", a},
      {tag + "Connection reset by 203.0.113.5 port 4711 [preauth]", "203.0.113.5", "preauth-closed",
       a},
      {tag + "Connection closed by authenticating user root 203.0.113.5 port 4711 [preauth]",
       "203.0.113.5", "preauth-closed", a},
      {tag + "Connection closed by invalid user ad min 203.0.113.5 port 4711 [preauth]",
       "203.0.113.5", "preauth-closed", a},
      {tag + "Disconnected from authenticating user root 203.0.113.5 port 4711 [preauth]",
       "203.0.113.5", "preauth-disconnect", a},
      {tag + "Disconnected from invalid user admin 203.0.113.5 port 4711 [preauth]", "203.0.113.5",
       "preauth-disconnect", a},
      {tag + "Disconnected from 203.0.113.5 port 4711 [preauth]", "203.0.113.5",
       "preauth-disconnect", a},
      {tag + "fatal: Timeout before authentication for 203.0.113.5 port 4711", "203.0.113.5",
       "timeout", a},
      {tag + "Timeout before authentication for 203.0.113.5", "203.0.113.5", "timeout", a},
      // A logout is no probe.
      {tag + "Disconnected from user ops 192.0.2.10 port 51000", std::nullopt, "", a},
      {tag + "Disconnected from 192.0.2.10 port 51000", std::nullopt, "", a},
      {tag + "Received disconnect from 192.0.2.10 port 51000:11: disconnected by user",
       std::nullopt, "", a},
      {tag + "Failed publickey for ops from 192.0.2.10 port 51000 ssh2: RSA SHA256:abc",
       std::nullopt, "", a},
  };
  expect_cases(probes);
  // Takes each case by value, because the two lines below change it and the table is const.
  for (line_case c : probes) {
    c.m = mode::normal;
    // An empty address turns the case into "no evidence expected". The form keeps its old text,
    // which the helper does not look at once the address is missing.
    c.address.reset();
    expect_cases({c});
  }
}

TEST_F(SshLog, TakesTheAddressOnlyFromWhereSshdPrintsIt) {
  const mode a = mode::aggressive;
  // Near misses are in the table too: a port of six digits, a missing port number, a network with
  // "/24", a host name, or words after "ssh2". The last case is refused for its length alone. Its
  // message has 33 characters before the name, 960 in it and 30 after it, 1023 in all, and nothing
  // in its text shows whether something was cut off.
  expect_cases({
      // User names are the client's: "from A port P ssh2", spaces, brackets.
      {tag + "Failed password for invalid user x from 10.10.1.2 port 55555 ssh2 from "
             "203.0.113.7 port 22 ssh2",
       "203.0.113.7", "failed-password"},
      {tag + "Failed password for invalid user x from 10.10.1.2 port 55555 ssh2: RSA SHA256:a "
             "from 203.0.113.7 port 22 ssh2",
       "203.0.113.7", "failed-password"},
      {tag + "Invalid user a from 10.10.1.2 port 1 from 203.0.113.7 port 9", "203.0.113.7",
       "invalid-user"},
      {tag + "Invalid user sshd[1]: [x] (y) from 203.0.113.7 port 9", "203.0.113.7",
       "invalid-user"},
      {tag + "Invalid user $(reboot) from 203.0.113.8 port 9", "203.0.113.8", "invalid-user"},
      {tag + "error: maximum authentication attempts exceeded for invalid user a from 10.10.1.2 "
             "port 1 ssh2 from 203.0.113.7 port 22 ssh2 [preauth]",
       "203.0.113.7", "max-attempts"},
      {tag + "Disconnecting invalid user a 10.10.1.2 port 1: Too many authentication failures "
             "203.0.113.7 port 22: Too many authentication failures [preauth]",
       "203.0.113.7", "too-many-failures"},
      {tag + "Connection closed by invalid user a 10.10.1.2 port 1 [preauth] 203.0.113.7 port 2 "
             "[preauth]",
       "203.0.113.7", "preauth-closed", a},
      {tag + "error: PAM: Authentication failure for illegal user a from 10.10.1.2 via "
             "10.10.1.3 from 203.0.113.7",
       "203.0.113.7", "pam-failure", mode::normal, 0},
      {tag + "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
             "rhost=203.0.113.7  user=x rhost=10.10.1.2",
       "203.0.113.7", "pam-unix", mode::normal, 0},
      {tag + "Received disconnect from 203.0.113.7 port 1:3: from 10.10.1.2 port 2:3: Auth fail "
             "[preauth]",
       "203.0.113.7", "disconnect-auth-fail"},
      {tag + "Unable to negotiate with 203.0.113.7 port 1: no matching cipher found. Their "
             "offer: x from 10.10.1.2 port 3: [preauth]",
       "203.0.113.7", "no-matching-kex", a},
      {tag + "Bad protocol version identification 'x' from 10.10.1.2 port 3' from 203.0.113.7 "
             "port 4",
       "203.0.113.7", "bad-banner", a},
      {tag + "refused connect from a.example (10.10.1.2) (203.0.113.7)", std::nullopt, ""},
      // A key comment or certificate ID after "ssh2: " is the client's too: a
      // line that reads two ways yields nothing.
      {tag + "Failed publickey for invalid user x from 10.10.1.2 port 55555 ssh2: RSA SHA256:a "
             "from 203.0.113.7 port 22 ssh2: RSA SHA256:b",
       std::nullopt, ""},
      {tag + "Failed publickey for invalid user x from 203.0.113.7 port 22 ssh2: RSA-CERT "
             "SHA256:a ID from 10.10.1.2 port 1 ssh2: (serial 1) CA RSA SHA256:b",
       std::nullopt, ""},
      {tag + "Failed publickey for invalid user x from 203.0.113.7 port 22 ssh2: RSA-CERT "
             "SHA256:a ID k (serial 1) CA RSA SHA256:b",
       "203.0.113.7", "failed-publickey"},
      {tag + "Failed publickey for invalid user x from 203.0.113.7 port 5 ssh2: k from "
             "203.0.113.7 port 6 ssh2",
       "203.0.113.7", "failed-publickey"},
      {tag + "Failed hostbased for invalid user x from 203.0.113.7 port 22 ssh2: RSA SHA256:a, "
             "client user \"a from 10.10.1.2 port 1 ssh2\", client host \"h\"",
       "203.0.113.7", "failed-hostbased"},
      {tag + "Failed hostbased for invalid user x from 203.0.113.7 port 22 ssh2: RSA SHA256:a, "
             "client user \"a\", client host \"h from 10.10.1.2 port 1 ssh2: \"",
       std::nullopt, ""},
      {tag + "Failed hostbased for invalid user x from 203.0.113.7 port 22 ssh2: RSA SHA256:a, "
             "client user \"a\", client host \"h from 10.10.1.2 port 1 ssh2",
       std::nullopt, ""},
      // Host names and anything else that is no IP literal.
      {tag + "Failed password for root from host.example port 22 ssh2", std::nullopt, ""},
      {tag + "Failed password for root from UNKNOWN port 22 ssh2", std::nullopt, ""},
      {tag + "User root from h.example not allowed because not listed in AllowUsers", std::nullopt,
       ""},
      {tag + "error: PAM: Authentication failure for root from h.example", std::nullopt, ""},
      {tag + "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
             "rhost=h.example  user=root",
       std::nullopt, ""},
      {tag + "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
             "rhost=  user=x rhost=10.10.1.2",
       std::nullopt, ""},
      {tag + "Failed password for root from 203.0.113.0/24 port 22 ssh2", std::nullopt, ""},
      {tag + "Invalid user x from 203.0.113.8;reboot port 9", std::nullopt, ""},
      {tag + "Invalid user from from  port 9", std::nullopt, ""},
      {tag + "Failed password for root from 203.0.113.5 port ssh2", std::nullopt, ""},
      {tag + "Failed password for root from 203.0.113.5 port 123456 ssh2", std::nullopt, ""},
      {tag + "Failed password for root from 203.0.113.5 port 22 ssh2 trailing", std::nullopt, ""},
      {tag + "refused connect from a b (203.0.113.7)", std::nullopt, ""},
      {tag + "refused connect from 203.0.113.7", std::nullopt, ""},
      {tag + "", std::nullopt, ""},
      {"", std::nullopt, ""},
      // A line as long as those sshd or a syslog daemon cut may have lost sshd's end.
      {tag + "Failed password for invalid user " + std::string(960, 'x') +
           " from 203.0.113.5 port 22 ssh2",
       std::nullopt, ""},
  });
}

// A known user's name is one word: sshd's part of the line is read from its
// left, and the client's text after "port N sshX: " (a key's comment, a
// remote user, a certificate's ID) never gives the address.
TEST_F(SshLog, ReadsAKnownUsersLineFromItsLeft) {
  expect_cases({
      {tag + "Failed password for root from 203.0.113.5 port 22 ssh1: ruser from 10.10.1.2",
       "203.0.113.5", "failed-password"},
      {tag + "Failed password for root from 203.0.113.5 port 22 ssh2: RSA SHA256:abc from "
             "10.9.9.9 port 1 ssh2",
       "203.0.113.5", "failed-password"},
      {tag + "Failed keyboard-interactive/pam for root from 203.0.113.5 port 22 ssh2: x from "
             "10.9.9.9 port 1 ssh2",
       "203.0.113.5", "failed-keyboard-interactive"},
      {tag + "Failed unknown for root from 203.0.113.5 port 22 ssh2: from 10.9.9.9", "203.0.113.5",
       "failed-unknown"},
      {tag + "Failed password for root from 203.0.113.5 port 22 ssh2: ", "203.0.113.5",
       "failed-password"},
      // Not sshd's: a known user's line goes on only with ": ".
      {tag + "Failed password for root from 10.10.1.2 port 1 ssh2 from 203.0.113.7 port 22 ssh2",
       std::nullopt, ""},
      {tag + "Failed password for root from 203.0.113.5 port 22 ssh2:x", std::nullopt, ""},
      {tag + "Failed password for root from 203.0.113.5 port 22 ssh3", std::nullopt, ""},
      {tag + "Failed password for root: from 203.0.113.5 port 22 ssh2", std::nullopt, ""},
      {tag + "Failed password for ro ot from 203.0.113.5 port 22 ssh2", std::nullopt, ""},
      {tag + "Failed password for  from 203.0.113.5 port 22 ssh2", std::nullopt, ""},
      {tag + "Failed password for root from 203.0.113.5 port  ssh2", std::nullopt, ""},
  });
}

// The forms that older or newer releases write, and a form's line with the
// blank some of them end in.
TEST_F(SshLog, ReadsTheFormsOfEveryRelease) {
  // A zone index is cut off only when it is well formed and belongs to an IPv6 address:
  // "fe80::1%eth0" gives "fe80::1", while an empty zone, one with ";" in it, or a zone on an IPv4
  // address gives nothing. The tag "sshd(pam_unix)" may carry PAM's failure line only, so a
  // "Failed password" message under it is ignored. In a change of user, the name before the
  // address has to agree with the one in the reason: "invalid user a" with "(x,ssh-connection)"
  // gives nothing.
  expect_cases({
      {tag + "Disconnecting invalid user ubnt 203.0.113.5 port 22: Too many authentication "
             "failures [preauth] ",
       "203.0.113.5", "too-many-failures"},
      {tag + "Invalid user admin from 203.0.113.5 port 40112 ", "203.0.113.5", "invalid-user"},
      // Older releases write no " [preauth]".
      {tag + "Received disconnect from 203.0.113.5 port 4711:3: com.jcraft.jsch.JSchException: "
             "Auth fail",
       "203.0.113.5", "disconnect-auth-fail"},
      {tag + "Received disconnect from 203.0.113.5: 3: com.jcraft.jsch.JSchException: Auth fail",
       "203.0.113.5", "disconnect-auth-fail"},
      {tag + "Received disconnect from 203.0.113.5: 14: No supported authentication methods "
             "available",
       "203.0.113.5", "no-auth-methods"},
      {tag + "Disconnecting invalid user admin 203.0.113.5 port 4000: Change of username or "
             "service not allowed: (admin,ssh-connection) -> (root,ssh-connection) [preauth]",
       "203.0.113.5", "change-of-user"},
      {tag + "Disconnecting authenticating user root 203.0.113.5 port 4000: Change of username "
             "or service not allowed: (root,ssh-connection) -> (admin,ssh-connection) [preauth]",
       "203.0.113.5", "change-of-user"},
      {tag + "Disconnecting 203.0.113.5 port 4000: Change of username or service not allowed: "
             "(root,ssh-connection) -> (admin,ssh-connection)",
       "203.0.113.5", "change-of-user"},
      // Zone indexes: the address without its zone.
      {tag + "Failed password for root from fe80::1%eth0 port 22 ssh2", "fe80::1",
       "failed-password"},
      {tag + "Invalid user admin from 2001:db8::a11:beef:7ac0%eth0 port 4000",
       "2001:db8::a11:beef:7ac0", "invalid-user"},
      {tag + "Failed password for root from fe80::1%2 port 22 ssh2", "fe80::1", "failed-password"},
      {tag + "Failed password for root from fe80::1% port 22 ssh2", std::nullopt, ""},
      {tag + "Failed password for root from 203.0.113.5%eth0 port 22 ssh2", std::nullopt, ""},
      {tag + "Failed password for root from fe80::1%et;h0 port 22 ssh2", std::nullopt, ""},
      // Old PAM forms, which leave their attempt to the line after them.
      {tag + "error: PAM: Authentication error for illegal user admin from 203.0.113.5",
       "203.0.113.5", "pam-failure", mode::normal, 0},
      {"Jan 10 10:00:03 gate sshd(pam_unix)[4242]: authentication failure; logname= uid=0 euid=0 "
       "tty=NODEVssh ruser= rhost=203.0.113.5  user=root",
       "203.0.113.5", "pam-unix", mode::normal, 0},
      {"Jan 10 10:00:03 gate sshd(pam_unix)[4242]: authentication failure; logname= uid=0 euid=0 "
       "tty=NODEVssh ruser= rhost=203.0.113.5 ",
       "203.0.113.5", "pam-unix", mode::normal, 0},
      {tag + "(pam_unix) authentication failure; logname= uid=0 euid=0 tty=NODEVssh ruser= "
             "rhost=203.0.113.5  user=root",
       "203.0.113.5", "pam-unix", mode::normal, 0},
      {tag + "(pam_unix) session opened for user root by (uid=0)", std::nullopt, ""},
      {tag + "(pam unix) authentication failure; logname= uid=0 euid=0 tty=NODEVssh ruser= "
             "rhost=203.0.113.5  user=root",
       std::nullopt, ""},
      {"Jan 10 10:00:03 gate sshd(pam_unix)[4242]: check pass; user unknown", std::nullopt, ""},
      {"Jan 10 10:00:03 gate sshd(pam_unix)[4242]: Failed password for root from 203.0.113.5 port "
       "22 ssh2",
       std::nullopt, ""},
      {"Jan 10 10:00:03 gate cron(pam_unix)[4242]: authentication failure; logname= uid=0 euid=0 "
       "tty=NODEVssh ruser= rhost=203.0.113.5  user=root",
       std::nullopt, ""},
      // Without an address, or without one that sshd wrote, a line counts
      // only for its connection.
      {tag + "Disconnecting: Change of username or service not allowed: (a,ssh-connection) -> "
             "(b,ssh-connection) [preauth]",
       std::nullopt, ""},
      {tag + "Disconnecting invalid user a 10.10.1.2 port 1: Change of username or service not "
             "allowed: (x,ssh-connection) -> (b,ssh-connection) [preauth]",
       std::nullopt, ""},
      {tag + "Disconnecting user ops 192.0.2.10 port 1: Change of username or service not "
             "allowed: (ops,ssh-connection) -> (b,ssh-connection)",
       std::nullopt, ""},
  });
}

// The user's name is the client's text: a name that holds a second
// connection id reads two ways, and counts nothing.
TEST_F(SshLog, CountsNothingForAChangeOfUserThatReadsTwoWays) {
  // sshd cuts the reason at 100 characters: a long name's own reason then
  // reads no user, and one that begins inside the name runs too long.
  const std::string name =
      "z 10.10.1.2 port 1: Change of username or service not allowed: (z," + std::string(40, 'x');
  // The text up to the opening bracket has 44 characters and the name has 106. The first 100
  // characters of this reason therefore hold only 56 of the name, and the cut falls in the middle
  // of it, before the ",ssh-connection" that would mark the end of the user.
  const std::string reason = "Change of username or service not allowed: (" + name +
                             ",ssh-connection) -> (root,ssh-connection)";
  expect_cases({{tag + "Disconnecting invalid user " + name +
                     " 203.0.113.7 port 2: " + reason.substr(0, 100) + " [preauth]",
                 std::nullopt, ""}});
  expect_cases({
      {tag + "Disconnecting invalid user a 10.10.1.2 port 1: Change of username or service not "
             "allowed: (a 203.0.113.7 port 2: Change of username or service not allowed: (a,x) "
             "-> (b,ssh-connection) [preauth]",
       std::nullopt, ""},
      {tag + "Disconnecting invalid user a 203.0.113.7 port 2: " +
           std::string("Change of username or service not allowed: (a,ssh-connection) -> (b "
                       "10.10.1.2 port 1: Change of username or service not allowed: (c,x)")
               .substr(0, 100),
       "203.0.113.7", "change-of-user"},

  });
}

// Every log format a host writes, each with an sshd line; another
// program's line with sshd's words counts for nothing wherever the format
// names the program.
TEST_F(SshLog, ReadsEveryLogFormat) {
  // The message stays the same in most of the rows, so a row that fails points at its header. It
  // is evidence without a header as well, which means a header must be refused outright, not
  // skipped, for the line to give nothing.
  const std::string message = "Failed password for root from 203.0.113.5 port 22 ssh2";
  // The header decides alone whether the message is read. A program in brackets counts when it is
  // sshd, and "sshd[20974]" needs no colon after it, but "sshd" without a pid does. The facility
  // "auth.info:" may stand for the program right after an ISO stamp, yet not after a host name.
  // "kernel: [  970.699397]" is accepted at the start of a line or after sshd's tag, and not as
  // the program of a syslog header.
  expect_cases({
      {"2024-01-10 10:00:03 gate sshd[4242]: " + message, "203.0.113.5", "failed-password"},
      {"2024-01-10 10:00:03.123456+0000 gate sshd[4242]: " + message, "203.0.113.5",
       "failed-password"},
      {"2024-01-10 10:00:03+00:00 sshd[4242]: " + message, "203.0.113.5", "failed-password"},
      {"Jan 10 10:00:03 gate auth.info sshd[13482]: " + message, "203.0.113.5", "failed-password"},
      {"Jan 10 10:00:03 auth.info sshd[13482]: " + message, "203.0.113.5", "failed-password"},
      {"Jan 10 10:00:03 gate authpriv.notice sshd-session[13482]: " + message, "203.0.113.5",
       "failed-password"},
      {"Jan 10 10:00:03 <4.6> gate sshd[4242]: " + message, "203.0.113.5", "failed-password"},
      {"Jan 10 10:00:03 <auth.info> gate sshd[4242]: " + message, "203.0.113.5", "failed-password"},
      {"2015-05-27T04:31:27.46667 auth.info: Invalid user admin from 203.0.113.5 port 4000",
       "203.0.113.5", "invalid-user"},
      {"Jan 10 10:00:03 gate sshd[20974] error: maximum authentication attempts exceeded for "
       "root from 203.0.113.5 port 22 ssh2 [preauth]",
       "203.0.113.5", "max-attempts"},
      {"Jan 10 10:00:03 gate sshd[20974] " + message, "203.0.113.5", "failed-password"},
      {"Jan 10 10:00:03 gate sshd[4242]: [ID 800047 auth.info] " + message, "203.0.113.5",
       "failed-password"},
      {"Jan 10 10:00:03 gate sshd[4242]: [ID 800047 auth.error] error: PAM: Authentication "
       "failure for root from 203.0.113.5",
       "203.0.113.5", "pam-failure", mode::normal, 0},
      {"kernel: [  970.699397] " + message, "203.0.113.5", "failed-password"},
      {"Jan 10 10:00:03 gate sshd[4242]: kernel: [ 970.699397] " + message, "203.0.113.5",
       "failed-password"},
      {"Jan 10 10:00:03 [sshd] " + message, "203.0.113.5", "failed-password"},
      {"Jan 10 10:00:03 [sshd]: " + message, "203.0.113.5", "failed-password"},
      {"[sshd] " + message, "203.0.113.5", "failed-password"},
      {"2024-01-10 10:00:03 gate [sshd] " + message, "203.0.113.5", "failed-password"},
      {"Jan 10 10:00:03 gate sshd-session[4242]: " + message, "203.0.113.5", "failed-password"},
      {"<38>1 2024-01-10T10:00:03Z gate sshd-session 4242 - - [ID 800047 auth.info] " + message,
       "203.0.113.5", "failed-password"},
      // Another program's, or not a tag at all.
      {"2024-01-10 10:00:03 gate myapp[4242]: " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate auth.info myapp[13482]: " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate auth.info: " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate auth.info " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 <4.6> gate myapp[4242]: " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 <4.6 gate sshd[4242]: " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate myapp[4242] " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate sshd " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate sshd[4242]x " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate kernel: [ 970.699397] " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate [myapp] " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate myapp[1]: [sshd] " + message, std::nullopt, ""},
      {"2015-05-27T04:31:27.46667 gate.example: " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate sshd[4242]: [ID 800047 auth.info]" + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate sshd[4242]: [ID x auth.info] " + message, std::nullopt, ""},
  });
  // The stamps' times: local time without an offset (UTC here).
  log_reader reader;
  // The stamp has a blank instead of "T", a fraction, and an offset without a colon. 11:00:03.25
  // at +0100 is 10:00:03 UTC once the fraction is dropped, which is 7197 seconds before now.
  const auto found = reader.read_line(
      "2024-01-10 11:00:03.25+0100 gate sshd[1]: Invalid user x from 203.0.113.5 port 1", now);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->when, now - 7197);
  // This stamp has no offset and is taken as local time, so it gives the same moment as the one
  // above only because the fixture set the zone to UTC. The address differs from the first line's,
  // so the two lines are not about one client.
  const auto socklog = reader.read_line(
      "2024-01-10T10:00:03.46667 auth.info: Invalid user x from 203.0.113.6 port 1", now);
  ASSERT_TRUE(socklog);
  EXPECT_EQ(socklog->when, now - 7197);
}

TEST_F(SshLog, ReadsAddressesOfEveryFamily) {
  expect_cases({
      {tag + "Failed password for root from 2001:db8::5 port 22 ssh2", "2001:db8::5",
       "failed-password"},
      {tag + "Invalid user oracle from 2001:DB8:0:0:0:0:0:9 port 3333", "2001:DB8:0:0:0:0:0:9",
       "invalid-user"},
      // IPv4-mapped addresses are the IPv4 client they stand for.
      {tag + "Invalid user oracle from ::ffff:203.0.113.9 port 3333", "203.0.113.9",
       "invalid-user"},
      {tag + "Failed password for root from ::ffff:203.0.113.9 port 22 ssh2", "203.0.113.9",
       "failed-password"},
      {tag + "refused connect from ::ffff:203.0.113.9 (::ffff:203.0.113.9)", "203.0.113.9",
       "tcp-wrappers"},
      {tag + "Received disconnect from 2001:db8::5 port 1:14: No supported authentication "
             "methods available [preauth]",
       "2001:db8::5", "no-auth-methods"},
      {tag + "Received disconnect from 2001:db8::5: 3: Auth fail [preauth]", "2001:db8::5",
       "disconnect-auth-fail"},
      {tag + "Disconnecting invalid user x 2001:db8::5 port 22: Too many authentication failures",
       "2001:db8::5", "too-many-failures"},
      {tag + "Failed password for root from 203.0.113.05 port 22 ssh2", std::nullopt, ""},
      {tag + "Failed password for root from 2001:db8:::5 port 22 ssh2", std::nullopt, ""},
  });
}

// The first program named in the header owns the line. Once that is myapp, a second header or an
// "sshd[4242]:" inside its text is only text, so a program that logs what others send it cannot
// produce evidence. A line without a header is read as a plain message, since some ways of
// printing the journal leave the header out.
TEST_F(SshLog, TrustsOnlySshdsTags) {
  const std::string message = "Failed password for root from 203.0.113.5 port 22 ssh2";
  // A pid may be missing together with its brackets, but "[]", "[0]" and "[42]x" spoil the tag, as
  // "42x" does in the RFC 5424 header, where "-" stands for no pid. Structured data has to be
  // closed. In the value a\"] b the backslash escapes the quote, so the bracket after it is still
  // inside the value and does not end the element. A byte order mark before the message and a
  // carriage return after it are dropped.
  expect_cases({
      {"Jan 10 10:00:03 gate sshd[4242]: " + message, "203.0.113.5", "failed-password"},
      {"Jan 10 10:00:03 sshd[4242]: " + message, "203.0.113.5", "failed-password"},
      {"Jan 10 10:00:03 gate sshd-session[4242]: " + message, "203.0.113.5", "failed-password"},
      {"Jan 10 10:00:03.123456 gate sshd[4242]: " + message, "203.0.113.5", "failed-password"},
      {"2024-01-10T10:00:03.123456+00:00 gate sshd[4242]: " + message, "203.0.113.5",
       "failed-password"},
      {"2024-01-10T10:00:03+0000 gate sshd[4242]: " + message, "203.0.113.5", "failed-password"},
      {"2024-01-10T10:00:03Z sshd[4242]: " + message, "203.0.113.5", "failed-password"},
      {message, "203.0.113.5", "failed-password"},  // journalctl -u ssh -o cat
      {"Jan 10 10:00:03 gate sshd[4242]: " + message + "\r", "203.0.113.5", "failed-password"},
      {"Jan 10 10:00:03 gate myapp[4242]: " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 myapp[4242]: " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate myapp[4242]: sshd[4242]: " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate myapp[4242]: Jan 10 10:00:03 gate sshd[1]: " + message, std::nullopt,
       ""},
      {"2024-01-10T10:00:03+00:00 gate myapp[4242]: " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate sshd: " + message, "203.0.113.5", "failed-password"},
      {"Jan 10 10:00:03 sshd-session: " + message, "203.0.113.5", "failed-password"},
      {"Jan  9 10:00:03 gate sshd[4242]: " + message, "203.0.113.5", "failed-password"},
      {"Jan 9 10:00:03 gate sshd[4242]: " + message, "203.0.113.5", "failed-password"},
      // RFC 5424, as rsyslog's RSYSLOG_SyslogProtocol23Format writes it.
      {"<38>1 2024-01-10T10:00:03.123456+00:00 gate sshd 4242 - -  " + message, "203.0.113.5",
       "failed-password"},
      {"<38>1 2024-01-10T10:00:03Z gate sshd-session 4242 - - " + message, "203.0.113.5",
       "failed-password"},
      {"<38>1 2024-01-10T10:00:03Z gate sshd - - [origin ip=\"192.0.2.1\" x=\"a\\\"] b\"] " +
           message,
       "203.0.113.5", "failed-password"},
      {"1 - gate sshd 4242 ID47 [a@1 b=\"c\"][d@1] \xEF\xBB\xBF" + message, "203.0.113.5",
       "failed-password"},
      {"<38>1 2024-01-10T10:00:03Z gate myapp 4242 - - " + message, std::nullopt, ""},
      {"<38>1 2024-01-10T10:00:03Z gate sshd 42x - - " + message, std::nullopt, ""},
      {"<38>1 2024-01-10T10:00:03Z gate sshd 4242 - [unclosed " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate sshdx: " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate sshd[]: " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate sshd[0]: " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate sshd[42]x: " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate xsshd[42]: " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate " + message, std::nullopt, ""},
      {"Jan 10 10:00:03 gate last message repeated 3 times", std::nullopt, ""},
  });
}

TEST_F(SshLog, CountsEachRepetitionOfAMessage) {
  // "repeated 3 times" gives one evidence with 3 attempts, not three of them. A count of 0 and a
  // repetition inside a repetition give nothing. The last case is refused for its length: 28
  // characters of opening, 33 before the name, 800 in it, 30 after it and the closing bracket make
  // 892, fewer than in the overlong line that is not repeated.
  expect_cases({
      {tag + "message repeated 3 times: [ Failed password for root from 203.0.113.5 port 22 "
             "ssh2]",
       "203.0.113.5", "failed-password", mode::normal, 3},
      {"2024-01-10T10:00:03.123456+00:00 gate sshd[4242]: message repeated 2 times: [ Invalid "
       "user x from 203.0.113.5 port 22]",
       "203.0.113.5", "invalid-user", mode::normal, 2},
      {tag + "message repeated 2 times: [ Failed password for root from 203.0.113.5 port 22 "
             "ssh2: from 10.10.1.2 port 1 ssh2]",
       "203.0.113.5", "failed-password", mode::normal, 2},
      {tag + "message repeated 2 times: [ Failed password for invalid user x from 203.0.113.5 "
             "port 22 ssh2 from 10.10.1.2 port 1 ssh2]",
       "10.10.1.2", "failed-password", mode::normal, 2},
      {tag + "message repeated 2 times: [ Failed publickey for ops from 192.0.2.10 port 5 ssh2: "
             "RSA SHA256:a]",
       std::nullopt, ""},
      {tag + "message repeated 0 times: [ Failed password for root from 203.0.113.5 port 22 "
             "ssh2]",
       std::nullopt, ""},
      {tag + "message repeated 2 times: [ message repeated 2 times: [ Failed password for root "
             "from 203.0.113.5 port 22 ssh2]]",
       std::nullopt, ""},
      {tag + "message repeated 2 times: [ Failed password for invalid user " +
           std::string(800, 'x') + " from 203.0.113.5 port 22 ssh2]",
       std::nullopt, ""},
  });
}

// One line of a sequence and what it should count: its form ("" for no
// evidence) and its new attempts.
struct step {
  std::string line;
  std::string form;
  // The attempts this line adds to those already reported for its connection, not the running
  // total. A step without a form has to keep 0 here, as the sum checked at the end includes it.
  std::size_t attempts;
  // How many attempts reported earlier a login takes back. They are not subtracted from the
  // attempts above: a login step has 0 attempts and, say, 2 forgiven, and whoever uses the
  // evidence has to do the subtraction.
  std::size_t forgiven = 0;
  std::string address = "";  // when not empty, the address the evidence must name
};

// Where the other helper starts afresh for each line, this one keeps a single reader from the
// first step to the last. A step's numbers are therefore right only after the steps before it, and
// moving, adding or removing a step can change what later ones have to expect. A test that needs a
// clean start calls the helper again.
void expect_sequence(const std::vector<step>& steps, mode m = mode::normal) {
  log_reader reader(m);
  std::size_t total = 0;
  std::size_t expected_total = 0;
  for (const step& s : steps) {
    const std::optional<ssh_log::evidence> found = reader.read_line(s.line, now);
    // Added before the step is judged, so that steps expected to give no evidence are part of the
    // sum too.
    expected_total += s.attempts;
    if (s.form.empty()) {
      EXPECT_FALSE(found) << s.line;
      continue;
    }
    // A missing evidence ends the whole sequence here. The later steps build on what the reader
    // made of this one, and the lines below need a value to read.
    ASSERT_TRUE(found) << s.line;
    EXPECT_EQ(found->form, s.form) << s.line;
    EXPECT_EQ(found->attempts, s.attempts) << s.line;
    EXPECT_EQ(found->forgiven, s.forgiven) << s.line;
    // Most steps leave the address out because their line names it plainly. It is worth giving
    // where the line has none and the reader must supply it from another line of the same pid.
    if (!s.address.empty()) {
      EXPECT_EQ(found->address, s.address) << s.line;
    }
    total += found->attempts;
  }
  // Each step was already compared by itself. The sum also catches a mistake in the table, a step
  // with no form that still claims attempts, which the loop passes over.
  EXPECT_EQ(total, expected_total);
}

// Builds a whole syslog line in which the pid tells the reader which connection it belongs to:
// sshd(9, "x") gives "Jan 10 10:00:03 gate sshd[9]: x". Lines share one time unless a test gives
// another, so the age of a connection plays no part where it is not being tested.
std::string sshd(int pid, const std::string& message, const std::string& time = "10:00:03") {
  return "Jan 10 " + time + " gate sshd[" + std::to_string(pid) + "]: " + message;
}

// A login of every method is read from the left too: it forgives only when
// the address it reads is its connection's.
TEST_F(SshLog, ReadsAKnownUsersLoginFromItsLeft) {
  // Three of the logins carry text from the client that names 10.9.9.9. The form is "accepted-"
  // and the method without its suffix, so "keyboard-interactive/pam" and "gssapi-with-mic" become
  // "accepted-keyboard-interactive" and "accepted-gssapi".
  const std::pair<const char*, const char*> logins[] = {
      {"Accepted password for ops from 192.0.2.10 port 5000 ssh2: from 10.9.9.9 port 1 ssh2",
       "accepted-password"},
      {"Accepted publickey for ops from 192.0.2.10 port 5000 ssh2: ED25519 SHA256:x from "
       "10.9.9.9 port 1 ssh2",
       "accepted-publickey"},
      {"Accepted keyboard-interactive/pam for ops from 192.0.2.10 port 5000 ssh2",
       "accepted-keyboard-interactive"},
      {"Accepted hostbased for ops from 192.0.2.10 port 5000 ssh2: RSA SHA256:a, client user \"x "
       "from 10.9.9.9 port 1 ssh2\", client host \"h\"",
       "accepted-hostbased"},
      {"Accepted gssapi-with-mic for ops from 192.0.2.10 port 5000 ssh2", "accepted-gssapi"},
      {"Accepted none for ops from 192.0.2.10 port 5000 ssh2", "accepted-none"},
  };
  for (const auto& [login, form] : logins) {
    expect_sequence({
        {sshd(9, "Failed password for ops from 192.0.2.10 port 5000 ssh2"), "failed-password", 1},
        {sshd(9, login), form, 0, 1, "192.0.2.10"},
    });
  }
}

// Five lines about one password must add up to one attempt. On pid 10 the "Invalid user" line
// brings it, and the "none" request, the PAM line and the "Failed password" line that follow are
// still evidence, but with 0. The next "Failed password" line has no such line left to pair with
// and adds 1. With pid 11, which starts over, the sequence has 3 attempts.
TEST_F(SshLog, CountsAnInvalidUsersPasswordThroughPamAsOneAttempt) {
  expect_sequence({
      {sshd(10, "Invalid user bob from 203.0.113.5 port 4000"), "invalid-user", 1},
      {sshd(10, "Failed none for invalid user bob from 203.0.113.5 port 4000 ssh2"), "failed-none",
       0},
      {sshd(10, "pam_unix(sshd:auth): check pass; user unknown"), "", 0},
      {sshd(10,
            "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
            "rhost=203.0.113.5"),
       "pam-unix", 0},
      {sshd(10, "Failed password for invalid user bob from 203.0.113.5 port 4000 ssh2"),
       "failed-password", 0},
      // The second password of the same connection is a second attempt.
      {sshd(10, "pam_unix(sshd:auth): check pass; user unknown"), "", 0},
      {sshd(10,
            "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
            "rhost=203.0.113.5"),
       "pam-unix", 0},
      {sshd(10, "Failed password for invalid user bob from 203.0.113.5 port 4000 ssh2"),
       "failed-password", 1},
      {sshd(10, "Received disconnect from 203.0.113.5 port 4000:11: Bye Bye [preauth]"), "", 0},
      {sshd(10, "Disconnected from invalid user bob 203.0.113.5 port 4000 [preauth]"), "", 0},
      // A new connection of the same address and user is a new attempt.
      {sshd(11, "Invalid user bob from 203.0.113.5 port 4001"), "invalid-user", 1},
      {sshd(11,
            "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
            "rhost=203.0.113.5"),
       "pam-unix", 0},
      {sshd(11, "Failed password for invalid user bob from 203.0.113.5 port 4001 ssh2"),
       "failed-password", 0},
  });
}

TEST_F(SshLog, CountsAnAdministratorWhoMistypesTwiceAsTwoFailures) {
  expect_sequence({
      {sshd(20,
            "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
            "rhost=192.0.2.10  user=ops"),
       "pam-unix", 0},
      {sshd(20, "Failed password for ops from 192.0.2.10 port 5000 ssh2"), "failed-password", 1},
      {sshd(20,
            "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
            "rhost=192.0.2.10  user=ops"),
       "pam-unix", 0},
      {sshd(20, "Failed password for ops from 192.0.2.10 port 5000 ssh2"), "failed-password", 1},
      // Who gets in at last is forgiven the attempts of the connection.
      {sshd(20, "Accepted password for ops from 192.0.2.10 port 5000 ssh2"), "accepted-password", 0,
       2},
      {sshd(20, "pam_unix(sshd:session): session opened for user ops(uid=1000) by (uid=0)"), "", 0},
  });
  // Without PAM, each "Failed password" line is one attempt.
  expect_sequence({
      {sshd(21, "Failed password for ops from 192.0.2.10 port 5000 ssh2"), "failed-password", 1},
      {sshd(21, "Failed password for ops from 192.0.2.10 port 5000 ssh2"), "failed-password", 1},
  });
}

// A login forgives only its own connection's attempts for its own user.
TEST_F(SshLog, ForgivesTheAttemptsOfTheConnectionAndUserThatLogIn) {
  const std::string pam =
      "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
      "rhost=192.0.2.10  user=ops";
  // Pids 22 and 23 have the same user and address, and the login on 23 takes back only the attempt
  // of 23. On pid 25 the PAM line and the "Failed" line are one attempt, so one is forgiven, not
  // two. In the second sequence, without pids, bob's login takes back his 2 of the 3 attempts from
  // the shared address. The login of alice after it gives nothing back, so her failure stays
  // counted.
  expect_sequence({
      {sshd(22, "Failed password for ops from 192.0.2.10 port 5000 ssh2"), "failed-password", 1},
      {sshd(23, "Failed password for ops from 192.0.2.10 port 5001 ssh2"), "failed-password", 1},
      {sshd(23,
            "Accepted publickey for ops from 192.0.2.10 port 5001 ssh2: ED25519 "
            "SHA256:2cRtD0n0Cz5gBbqXqg8N0o1yC3hJb4lqf1t2m1l8Vxk"),
       "accepted-publickey", 0, 1},
      // Said once: a second line of the same login forgives nothing more.
      {sshd(23, "Accepted publickey for ops from 192.0.2.10 port 5001 ssh2: ED25519 SHA256:x"), "",
       0},
      {sshd(24, "Accepted password for ops from 192.0.2.10 port 5002 ssh2"), "", 0},
      {sshd(25, pam), "pam-unix", 0},
      {sshd(25, "Failed password for ops from 192.0.2.10 port 5003 ssh2"), "failed-password", 1},
      {sshd(25, "Accepted keyboard-interactive/pam for ops from 192.0.2.10 port 5003 ssh2"),
       "accepted-keyboard-interactive", 0, 1},
      // Another address's login on a reused pid forgives nothing of the old one.
      {sshd(26, "Failed password for ops from 192.0.2.10 port 5004 ssh2"), "failed-password", 1},
      {sshd(26, "Accepted password for ops from 192.0.2.11 port 6000 ssh2"), "", 0},
  });
  // Told by address alone (no pid), other users' failures still count.
  expect_sequence({
      {"Failed password for alice from 192.0.2.10 port 5000 ssh2", "failed-password", 1},
      {"Failed password for bob from 192.0.2.10 port 5000 ssh2", "failed-password", 1},
      {"Failed password for bob from 192.0.2.10 port 5000 ssh2", "failed-password", 1},
      {"Accepted password for bob from 192.0.2.10 port 5000 ssh2", "accepted-password", 0, 2},
      {"Accepted password for alice from 192.0.2.10 port 5000 ssh2", "", 0},
  });
}

// A line without an address counts with the line of its pid that names it,
// earlier or later, within a bound; a reused pid is another connection.
TEST_F(SshLog, CountsLinesWithoutAnAddressForTheirConnection) {
  // A line without an address is held, and the evidence comes out later with the line that
  // supplies it, under the form of the held line. On pid 80, "Connection closed by" is no evidence
  // itself in normal mode, yet it returns "not-allowed" with 1 attempt for its address. Where a
  // "Failed" line supplies the address, as on pids 81 and 82, the two are one attempt under the
  // "Failed" line's form. The end of a connection clears its pid, so the second user on pid 84 is
  // not charged to 203.0.113.9.
  expect_sequence({
      {sshd(80, "User x not allowed because account is locked"), "", 0},
      {sshd(80, "Connection closed by invalid user x 203.0.113.5 port 4000 [preauth]"),
       "not-allowed", 1, 0, "203.0.113.5"},
      // With UseDNS, PAM names the host: the "Failed" line gives the address.
      {sshd(81,
            "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
            "rhost=h.example  user=root"),
       "", 0},
      {sshd(81, "Failed password for root from 203.0.113.6 port 4001 ssh2"), "failed-password", 1,
       0, "203.0.113.6"},
      {sshd(81, "error: PAM: Authentication failure for root from h.example"), "pam-failure", 0},
      {sshd(81, "Failed password for root from 203.0.113.6 port 4001 ssh2"), "failed-password", 1},
      {sshd(82, "User ops from h.example not allowed because not listed in AllowUsers"), "", 0},
      {sshd(82, "Failed password for invalid user ops from 203.0.113.7 port 4002 ssh2"),
       "failed-password", 1, 0, "203.0.113.7"},
      // An old sshd's summary of attempts not logged one by one.
      {sshd(83, "Connection from 203.0.113.8 port 4003 on 192.0.2.1 port 22 rdomain \"\""), "", 0},
      {sshd(83, "Disconnecting: Too many authentication failures for root [preauth]"),
       "too-many-failures", 1, 0, "203.0.113.8"},
      // The pid's connection ended: its next user is another connection's.
      {sshd(84, "Invalid user a from 203.0.113.9 port 4004"), "invalid-user", 1},
      {sshd(84, "Disconnected from invalid user a 203.0.113.9 port 4004 [preauth]"), "", 0},
      {sshd(84, "User b not allowed because account is locked"), "", 0},
      {sshd(84, "Received disconnect from 203.0.113.10 port 4005:11: Bye [preauth]"), "not-allowed",
       1, 0, "203.0.113.10"},
      {sshd(84, "Disconnected from invalid user b 203.0.113.10 port 4005 [preauth]"), "", 0},
      // An old sshd's summary waits with the attempts for the line that ends
      // the connection and names its address.
      {sshd(85, "User c not allowed because account is locked"), "", 0},
      {sshd(85, "Disconnecting: Too many authentication failures for c [preauth]"), "", 0},
      {sshd(85, "Connection closed by 203.0.113.11 port 4006 [preauth]"), "not-allowed", 1, 0,
       "203.0.113.11"},
      {sshd(86, "Disconnecting: Too many authentication failures for root [preauth]"), "", 0},
      {sshd(86, "Connection closed by 203.0.113.12 [preauth]"), "too-many-failures", 1, 0,
       "203.0.113.12"},
      // A connection that ends before naming its address counts nothing.
      {sshd(87, "User d not allowed because account is locked"), "", 0},
      {sshd(87, "pam_unix(sshd:session): session closed for user d"), "", 0},
      {sshd(87, "Connection closed by 203.0.113.13 port 4007 [preauth]"), "", 0},
  });
  // Far apart in time, a reused pid whose end was not logged is another
  // connection; so is the address that comes too late.
  expect_sequence({
      {sshd(86, "Invalid user a from 203.0.113.12 port 4007", "10:00:00"), "invalid-user", 1},
      {sshd(86, "User b not allowed because account is locked", "10:30:00"), "", 0},
      {sshd(86, "Failed password for invalid user b from 203.0.113.13 port 4008 ssh2", "10:30:01"),
       "failed-password", 1, 0, "203.0.113.13"},
      {sshd(87, "User c not allowed because account is locked", "10:31:00"), "", 0},
      {sshd(87, "Failed password for invalid user c from 203.0.113.14 port 4009 ssh2", "10:45:00"),
       "failed-password", 1, 0, "203.0.113.14"},
  });
}

// Held lines must not pile up when the address never comes. This test reaches the limit by the
// number of lines read since, while they all carry the same time, so age cannot be the reason for
// dropping the held line.
TEST_F(SshLog, HoldsALineWithoutAnAddressForABoundedNumberOfLines) {
  log_reader reader;
  ASSERT_FALSE(reader.read_line(sshd(90, "User b not allowed because account is locked"), now));
  // These lines belong to another pid and name no client, so they neither complete nor end the
  // connection of pid 90. They only move the reader on.
  for (int i = 0; i < 1000; ++i)
    reader.read_line(sshd(91, "Server listening on :: port 22."), now);
  // The same pair of lines without the thousand between them gives "not-allowed" with 1 attempt,
  // as pid 80 shows in the test before this one. Here the held line is gone, and the closing line
  // alone is no evidence in normal mode.
  const auto late = reader.read_line(
      sshd(90, "Connection closed by invalid user b 203.0.113.5 port 1 [preauth]"), now);
  EXPECT_FALSE(late) << late->form;
}

// sshd lets a connection's first request, "none", go free.
TEST_F(SshLog, CountsAKnownUsersNoneRequestsAfterTheFirst) {
  // The same text gives nothing the first time and 1 attempt the second, because the reader
  // remembers that pid 95 has already made requests. This holds for known users. For an invalid
  // user, even a first "Failed none" line is evidence.
  expect_sequence({
      {sshd(95, "Failed none for ops from 192.0.2.10 port 5000 ssh2"), "", 0},
      {sshd(95, "Failed password for ops from 192.0.2.10 port 5000 ssh2"), "failed-password", 1},
      {sshd(95, "Failed none for ops from 192.0.2.10 port 5000 ssh2"), "failed-none", 1},
  });
}

// Lines such as "Too many authentication failures" sum up what happened before. Adding them to
// attempts that were already reported would count those twice, and leaving them out would miss
// clients whose single failures gave no evidence. So a summary adds 1 when its connection has none
// so far and 0 otherwise, and is reported in both cases when the address is known.
TEST_F(SshLog, CountsSummariesOnlyWhenNothingWasCounted) {
  const std::string pam =
      "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
      "rhost=203.0.113.5  user=root";
  // Two passwords give 2 attempts, the two summaries after them 0, and the line "PAM 1 more
  // authentication failure" no evidence at all. In the next sequence, two refused keys of a known
  // user report nothing, so the summary counts 1 for both together. A summary without an address
  // needs an earlier line of its pid: pid 32 has one, and pid 33 and the line without a pid do
  // not.
  expect_sequence({
      {sshd(30, pam), "pam-unix", 0},
      {sshd(30, "Failed password for root from 203.0.113.5 port 4000 ssh2"), "failed-password", 1},
      {sshd(30, pam), "pam-unix", 0},
      {sshd(30, "Failed password for root from 203.0.113.5 port 4000 ssh2"), "failed-password", 1},
      {sshd(30,
            "error: maximum authentication attempts exceeded for root from 203.0.113.5 port 4000 "
            "ssh2 [preauth]"),
       "max-attempts", 0},
      {sshd(30,
            "Disconnecting authenticating user root 203.0.113.5 port 4000: Too many "
            "authentication failures [preauth]"),
       "too-many-failures", 0},
      {sshd(30,
            "PAM 1 more authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
            "rhost=203.0.113.5  user=root"),
       "", 0},
  });
  // A client that offers too many keys of a known user counts once.
  expect_sequence({
      {sshd(31, "Failed publickey for ops from 192.0.2.10 port 5000 ssh2: RSA SHA256:a"), "", 0},
      {sshd(31, "Failed publickey for ops from 192.0.2.10 port 5000 ssh2: RSA SHA256:b"), "", 0},
      {sshd(31,
            "Disconnecting authenticating user ops 192.0.2.10 port 5000: Too many "
            "authentication failures [preauth]"),
       "too-many-failures", 1},
  });
  // An old sshd names only the user; the connection's pid tells the address.
  expect_sequence({
      {sshd(32, "Failed password for root from 203.0.113.5 port 4000 ssh2"), "failed-password", 1},
      {sshd(32, "Disconnecting: Too many authentication failures for root [preauth]"),
       "too-many-failures", 0},
      {sshd(33, "Disconnecting: Too many authentication failures for root [preauth]"), "", 0},
      {"Disconnecting: Too many authentication failures for root [preauth]", "", 0},
  });
  // A client that gives up without a line of its own yet.
  expect_sequence({
      {sshd(34,
            "Received disconnect from 203.0.113.5 port 4711:3: "
            "com.jcraft.jsch.JSchException: Auth fail [preauth]"),
       "disconnect-auth-fail", 1},
      {sshd(35, "Failed password for root from 203.0.113.5 port 4712 ssh2"), "failed-password", 1},
      {sshd(35,
            "Received disconnect from 203.0.113.5 port 4712:3: "
            "com.jcraft.jsch.JSchException: Auth fail [preauth]"),
       "disconnect-auth-fail", 0},
      {sshd(36,
            "Received disconnect from 203.0.113.5 port 4713:14: No supported "
            "authentication methods available [preauth]"),
       "no-auth-methods", 1},
  });
}

// A refused user still goes through the password exchange, so the refusal and the "Failed" line
// after it are two reports of one attempt. The first line that counts takes the 1 and the others
// report 0.
TEST_F(SshLog, CountsRefusedUsersOnceAnAttempt) {
  // Pid 42 shows a refusal without an address that counts at once, because the "Connection from"
  // line before it already gave 203.0.113.7. The same refusal on pid 43, with no such line, gives
  // nothing. One attempt each for pids 40, 41 and 42 makes 3.
  expect_sequence({
      {sshd(40, "User root from 203.0.113.5 not allowed because not listed in AllowUsers"),
       "not-allowed", 1},
      {sshd(40,
            "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
            "rhost=203.0.113.5  user=root"),
       "pam-unix", 0},
      {sshd(40, "Failed password for invalid user root from 203.0.113.5 port 4000 ssh2"),
       "failed-password", 0},
      {sshd(41, "ROOT LOGIN REFUSED FROM 203.0.113.6 port 4001"), "root-refused", 1},
      {sshd(41, "Failed password for root from 203.0.113.6 port 4001 ssh2"), "failed-password", 0},
      // No address in the line: the connection's pid tells it, or nothing does.
      {sshd(42, "Connection from 203.0.113.7 port 4002 on 192.0.2.1 port 22 rdomain \"\""), "", 0},
      {sshd(42, "User x not allowed because account is locked"), "not-allowed", 1},
      {sshd(42, "Failed password for invalid user x from 203.0.113.7 port 4002 ssh2"),
       "failed-password", 0},
      {sshd(43, "User x not allowed because account is locked"), "", 0},
  });
}

TEST_F(SshLog, CountsKeyboardInteractiveWhosePamRunsInAChildProcess) {
  // No "user=" at the end, as PAM does not know this user. The address is the one thing this line
  // has in common with the lines of the sshd process it belongs to.
  const std::string pam =
      "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
      "rhost=203.0.113.5";
  // The PAM lines come from pids 51 and 52, the others from pid 50. If the reader took each pid
  // for a connection of its own and counted it, two passwords would give 4 attempts. As expected
  // here, the PAM lines add 0, the first "Failed" line is the attempt of the "Invalid user" line,
  // and the second adds 1, which makes 2.
  expect_sequence({
      {sshd(50, "Invalid user bob from 203.0.113.5 port 4000"), "invalid-user", 1},
      {sshd(51, pam), "pam-unix", 0},
      {sshd(50,
            "Failed keyboard-interactive/pam for invalid user bob from 203.0.113.5 port 4000 "
            "ssh2"),
       "failed-keyboard-interactive", 0},
      {sshd(52, pam), "pam-unix", 0},
      {sshd(50,
            "Failed keyboard-interactive/pam for invalid user bob from 203.0.113.5 port 4000 "
            "ssh2"),
       "failed-keyboard-interactive", 1},
  });
}

// In aggressive mode the closing lines of a connection are evidence too, but add an attempt only
// when the connection has none. Pid 60 already has one from its invalid user, so both of its
// closing lines add 0. On pid 61 "Received disconnect" adds 1 and does not yet end the connection,
// as the "Disconnected from" line after it still adds 0. That line does end it, so the next line
// of pid 61 counts afresh.
TEST_F(SshLog, CountsProbesOncePerConnection) {
  expect_sequence(
      {
          {sshd(60, "Invalid user admin from 203.0.113.5 port 4000"), "invalid-user", 1},
          {sshd(60, "Failed password for invalid user admin from 203.0.113.5 port 4000 ssh2"),
           "failed-password", 0},
          {sshd(60, "Received disconnect from 203.0.113.5 port 4000:11: Bye Bye [preauth]"),
           "preauth-disconnect", 0},
          {sshd(60, "Disconnected from invalid user admin 203.0.113.5 port 4000 [preauth]"),
           "preauth-disconnect", 0},
          {sshd(61, "Received disconnect from 203.0.113.5 port 4001:11: Bye Bye [preauth]"),
           "preauth-disconnect", 1},
          {sshd(61, "Disconnected from authenticating user root 203.0.113.5 port 4001 [preauth]"),
           "preauth-disconnect", 0},
          // The pid was forgotten with its connection's end: a new connection.
          {sshd(61, "Connection closed by 203.0.113.5 port 4002 [preauth]"), "preauth-closed", 1},
          {sshd(62, "error: kex_exchange_identification: Connection closed by remote host"), "", 0},
          {sshd(62, "Connection closed by 203.0.113.5 port 4003"), "preauth-closed", 1},
      },
      mode::aggressive);
}

// Probes whose line names no address count for the address of their pid's
// "Connection from" line (LogLevel VERBOSE); the listener's lines of its
// children count for the child they name, or for themselves.
TEST_F(SshLog, CountsProbesForTheirConnectionsAddress) {
  // The rest of a "Connection from" line, the same for every connection opened with it. Such a
  // line is no evidence, it only tells the reader the address of its pid.
  const std::string from = " port 4000 on 192.0.2.1 port 22 rdomain \"\"";
  expect_sequence(
      {
          {sshd(70, "Connection from 203.0.113.5" + from), "", 0},
          {sshd(70,
                "error: kex_exchange_identification: client sent invalid protocol identifier "
                "\"GET / HTTP/1.1\""),
           "kex-identification", 1, 0, "203.0.113.5"},
          {sshd(70, "banner exchange: Connection from 203.0.113.5 port 4000: invalid format"),
           "bad-banner", 0},
          {sshd(71, "Connection from 203.0.113.6" + from), "", 0},
          {sshd(71, "fatal: Unable to negotiate a key exchange method [preauth]"),
           "no-matching-kex", 1, 0, "203.0.113.6"},
          {sshd(72, "Connection from 203.0.113.7" + from), "", 0},
          {sshd(72,
                "fatal: no matching mac found: client hmac-md5 server "
                "hmac-sha2-256,hmac-sha2-512 [preauth]"),
           "no-matching-kex", 1, 0, "203.0.113.7"},
          {sshd(73, "Connection from 203.0.113.8" + from), "", 0},
          {sshd(73,
                "Unable to negotiate with UNKNOWN port 65535: no matching key exchange method "
                "found. Their offer: diffie-hellman-group1-sha1 [preauth]"),
           "no-matching-kex", 1, 0, "203.0.113.8"},
          // Before its "Connection from" line is read, a probe waits for it.
          {sshd(74, "error: kex_exchange_identification: Connection closed by remote host"), "", 0},
          {sshd(74, "Connection closed by 203.0.113.9 port 4001"), "preauth-closed", 1, 0,
           "203.0.113.9"},
          // The listener (pid 1) names the child whose grace time ran out.
          {sshd(75, "Connection from 203.0.113.10" + from), "", 0},
          {sshd(1,
                "Timeout before authentication for connection from 203.0.113.10 to 192.0.2.1, "
                "pid = 75"),
           "timeout", 1, 0, "203.0.113.10"},
          {sshd(76, "Invalid user a from 203.0.113.10 port 4002"), "invalid-user", 1},
          {sshd(1,
                "Timeout before authentication for connection from 203.0.113.10 to 192.0.2.1, "
                "pid = 76"),
           "timeout", 0},
          {sshd(1,
                "Timeout before authentication for connection from 203.0.113.10 to 192.0.2.1, "
                "pid = 77"),
           "timeout", 1},
          // Each connection the listener drops is one of its own.
          {sshd(1,
                "drop connection #0 from [203.0.113.11]:40000 on [192.0.2.1]:22 penalty: exceeded "
                "LoginGraceTime"),
           "penalty", 1, 0, "203.0.113.11"},
          {sshd(1,
                "drop connection #1 from [203.0.113.11]:40001 on [192.0.2.1]:22 penalty: exceeded "
                "LoginGraceTime"),
           "penalty", 1, 0, "203.0.113.11"},
          {sshd(1,
                "drop connection #1 from [2001:db8::5]:40001 on [2001:db8::1]:22 penalty: "
                "exceeded LoginGraceTime"),
           "penalty", 1, 0, "2001:db8::5"},
          {sshd(1,
                "drop connection #0 from [203.0.113.12]:40000 on [192.0.2.1]:22 past MaxStartups"),
           "", 0},
          // sshd ended the connection on an error of its protocol.
          {sshd(78,
                "ssh_dispatch_run_fatal: Connection from 203.0.113.13 port 4003: message "
                "authentication code incorrect [preauth]"),
           "dispatch-fatal", 1, 0, "203.0.113.13"},
          {sshd(79,
                "ssh_dispatch_run_fatal: Connection from authenticating user root 203.0.113.14 "
                "port 4004: Connection corrupted [preauth]"),
           "dispatch-fatal", 1, 0, "203.0.113.14"},
          {sshd(80,
                "ssh_dispatch_run_fatal: Connection from user ops 192.0.2.10 port 4005: "
                "Connection corrupted"),
           "", 0},
      },
      mode::aggressive);
  // In normal mode, probes count nothing.
  expect_sequence({
      {sshd(70, "Connection from 203.0.113.5" + from), "", 0},
      {sshd(70, "error: kex_exchange_identification: Connection closed by remote host"), "", 0},
      {sshd(1,
            "Timeout before authentication for connection from 203.0.113.5 to 192.0.2.1, "
            "pid = 70"),
       "", 0},
      {sshd(1,
            "drop connection #0 from [203.0.113.11]:40000 on [192.0.2.1]:22 penalty: exceeded "
            "LoginGraceTime"),
       "", 0},
      {sshd(78,
            "ssh_dispatch_run_fatal: Connection from 203.0.113.13 port 4003: message "
            "authentication code incorrect [preauth]"),
       "", 0},
  });
}

// A second user name on one connection is one attempt more.
TEST_F(SshLog, CountsAChangeOfUserAsAnAttempt) {
  expect_sequence({
      {sshd(90, "Invalid user admin from 203.0.113.5 port 4000"), "invalid-user", 1},
      {sshd(90, "Failed none for invalid user admin from 203.0.113.5 port 4000 ssh2"),
       "failed-none", 0},
      {sshd(90,
            "Disconnecting invalid user admin 203.0.113.5 port 4000: Change of username or "
            "service not allowed: (admin,ssh-connection) -> (root,ssh-connection) [preauth]"),
       "change-of-user", 1},
      {sshd(91, "Connection from 203.0.113.6 port 4001 on 192.0.2.1 port 22"), "", 0},
      {sshd(91, "Invalid user a from 203.0.113.6 port 4001"), "invalid-user", 1},
      {sshd(91,
            "Disconnecting: Change of username or service not allowed: (a,ssh-connection) -> "
            "(b,ssh-connection) [preauth]"),
       "change-of-user", 1, 0, "203.0.113.6"},
  });
}

// The evidence that carries an attempt names the form a ban gives as its
// reason: the "Failed" line's, not that of the PAM line before it.
TEST_F(SshLog, ReportsEachAttemptWithTheFailedLinesForm) {
  // This line opens an attempt and reports 0 until another line settles it. The "Failed" line does
  // so under its own form. If none comes, the end of the connection reports the attempt as
  // "pam-unix" (pids 96 and 97), or a second PAM line does so for the first (pid 98). A login
  // drops it (pid 99), and as nothing had been reported, nothing is forgiven either.
  const std::string pam =
      "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
      "rhost=203.0.113.5  user=root";
  const std::string failed = "Failed password for root from 203.0.113.5 port 4000 ssh2";
  log_reader reader;
  // Sums the attempts by the form that reported them. A total of 3 alone would not show whether
  // the PAM line or the "Failed" line had carried them.
  std::map<std::string, std::size_t> by_form;
  for (int i = 0; i < 3; ++i) {
    // The order within a round is the order in which sshd and PAM log one wrong password. All
    // rounds use pid 95, so this is one connection with three passwords.
    for (const std::string& message : {pam, failed}) {
      const auto found = reader.read_line(sshd(95, message), now);
      // Both lines have to be evidence in each round, the PAM line too, although it adds nothing.
      // Without this check, the 0 expected for "pam-unix" below would also hold if those lines
      // were not read at all.
      ASSERT_TRUE(found) << message;
      by_form[found->form] += found->attempts;
    }
  }
  EXPECT_EQ(by_form["failed-password"], 3U);
  EXPECT_EQ(by_form["pam-unix"], 0U);
  // A PAM line whose "Failed" line never comes counts with its connection's end.
  expect_sequence({
      {sshd(96, pam), "pam-unix", 0},
      {sshd(96, "Connection closed by authenticating user root 203.0.113.5 port 4001 [preauth]"),
       "pam-unix", 1},
      {sshd(97, pam), "pam-unix", 0},
      {sshd(97, "pam_unix(sshd:session): session closed for user root"), "pam-unix", 1, 0,
       "203.0.113.5"},
      {sshd(98, pam), "pam-unix", 0},
      {sshd(98, pam), "pam-unix", 1},
      {sshd(98, "Failed password for root from 203.0.113.5 port 4002 ssh2"), "failed-password", 1},
      // A login forgives what it follows, reported or not.
      {sshd(99, pam), "pam-unix", 0},
      {sshd(99, "Accepted password for root from 203.0.113.5 port 4003 ssh2"), "", 0},
      {sshd(99, "Disconnected from user root 203.0.113.5 port 4003"), "", 0},
  });
}

TEST_F(SshLog, TiesBareMessagesByAddress) {
  expect_sequence({
      {"Invalid user bob from 203.0.113.5 port 4000", "invalid-user", 1},
      {"pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
       "rhost=203.0.113.5",
       "pam-unix", 0},
      {"Failed password for invalid user bob from 203.0.113.5 port 4000 ssh2", "failed-password",
       0},
      {"Failed password for invalid user bob from 198.51.100.1 port 4000 ssh2", "failed-password",
       1},
      {"Disconnected from invalid user bob 203.0.113.5 port 4000 [preauth]", "", 0},
      {"Invalid user bob from 203.0.113.5 port 4001", "invalid-user", 1},
  });
}

// The journal keeps the text, the pid and the time apart, so read_message takes them as arguments
// and no header is parsed. The lines still go to the same memory, and the calls below depend on
// each other through pid 70.
TEST_F(SshLog, ReadsJournalMessagesWithTheirPidAndTime) {
  log_reader reader;
  // The time 1234 has to come back unchanged. It is far from now, so a reader that put in a time
  // of its own would show at once.
  const auto first = reader.read_message("Invalid user bob from 203.0.113.5 port 4000", 70, 1234);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->address, "203.0.113.5");
  EXPECT_EQ(first->attempts, 1U);
  EXPECT_EQ(first->when, 1234);
  // Same pid, so this is the password of the invalid user above: evidence, but no new attempt.
  const auto second = reader.read_message(
      "Failed password for invalid user bob from 203.0.113.5 port 4000 ssh2", 70, 1235);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->attempts, 0U);
  const auto summary =
      reader.read_message("Disconnecting: Too many authentication failures for bob", 70, 1236);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->address, "203.0.113.5");
  EXPECT_EQ(summary->attempts, 0U);
  // A message has to begin with sshd's words. Finding them somewhere in the text is not enough,
  // even though the part after "myapp said: " would be evidence if it stood alone.
  EXPECT_FALSE(
      reader.read_message("myapp said: Failed password for root from 203.0.113.5 port "
                          "22 ssh2",
                          71, 1237));
  // A pid of 0 does not stop a message from counting here, whereas the tag "sshd[0]" makes
  // read_line refuse the whole line. The address is new to this reader, so the line brings an
  // attempt of its own.
  const auto other =
      reader.read_message("Failed password for root from 203.0.113.6 port 22 ssh2", 0, 1238);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->attempts, 1U);
}

// Shows from outside that the memory of connections is limited, without fixing the limit: it lies
// somewhere below 5000. The summary line serves as the probe, since it names no address and is
// evidence only while the reader still knows its pid.
TEST_F(SshLog, ForgetsTheOldestConnectionsBeyondItsBound) {
  log_reader reader;
  for (int pid = 1; pid <= 5000; ++pid) {
    // None of these connections is ever closed, so nothing but the limit can make the reader
    // forget one. They all have time 0, which rules out age as the reason.
    ASSERT_TRUE(reader.read_message("Invalid user x from 203.0.113.5 port 1", pid, 0));
  }
  const std::string summary = "Disconnecting: Too many authentication failures for x";
  // Pid 1 is the oldest and must be gone. The other connections all have the same address, and the
  // reader must not borrow it from them for a pid it no longer knows.
  EXPECT_FALSE(reader.read_message(summary, 1, 0));
  // The newest connection is still there: its address makes the summary evidence, and its attempt,
  // counted already, makes the summary add 0.
  const auto kept = reader.read_message(summary, 5000, 0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->attempts, 0U);
}

// A log that a real sshd (OpenSSH 9.2 of Debian 12, LogLevel INFO, one
// instance with PAM and one without, DenyUsers and PermitRootLogin no) wrote
// through syslog while clients typed wrong passwords, each address a client
// of its own: every wrong password is one attempt, and a login forgives its
// connection's.
TEST_F(SshLog, CountsEveryWrongPasswordOfRealSshdSessions) {
  struct tally {
    std::size_t attempts = 0;
    std::size_t forgiven = 0;
    bool operator==(const tally& o) const {
      return attempts == o.attempts && forgiven == o.forgiven;
    }
  };
  const std::map<std::string, tally> typed = {
      {"10.9.0.2", {4, 0}},   // invalid users: three passwords, then one
      {"10.9.0.3", {3, 2}},   // two wrong, a login; one wrong
      {"10.9.0.4", {2, 0}},   // root, refused by PermitRootLogin
      {"10.9.0.5", {2, 0}},   // a user of DenyUsers
      {"10.9.0.6", {3, 0}},   // keyboard-interactive through PAM: a known and an invalid user
      {"10.9.0.7", {6, 0}},   // an invalid user until MaxAuthTries ends the connection
      {"10.9.0.8", {4, 0}},   // without PAM: a locked account, an invalid user
      {"10.9.0.9", {1, 1}},   // without PAM: one wrong, a login
      {"10.9.0.10", {2, 2}},  // keyboard-interactive: two wrong, a login
      {"10.9.0.11", {1, 0}},  // root without PAM
  };                          // 10.9.0.12 logged in with its second key; 10.9.0.1 sent a bad banner
  std::ifstream log(SSH_LOG_SESSIONS);
  // Stops the test when the file cannot be opened. Reading would otherwise just find no lines, and
  // each client would be reported as a wrong count with no hint of the cause.
  ASSERT_TRUE(log) << SSH_LOG_SESSIONS;
  // One reader for the whole log, as the pairs of PAM and "Failed" lines and the logins that
  // forgive only make sense with the earlier lines of their connection.
  log_reader reader;
  std::map<std::string, tally> counted;
  for (std::string line; std::getline(log, line);) {
    const std::optional<ssh_log::evidence> found = reader.read_line(line, now);
    if (!found) continue;
    // The first evidence for an address creates its entry with zeros, even if that evidence adds
    // no attempt. An address that should not be in the log's result therefore shows up in the size
    // of the map, whatever its count is.
    counted[found->address].attempts += found->attempts;
    counted[found->address].forgiven += found->forgiven;
  }
  for (const auto& [address, t] : typed) {
    // Looking up an address that gave no evidence inserts it with 0 attempts, and the comparison
    // fails because every client in the table has at least 1.
    EXPECT_EQ(counted[address].attempts, t.attempts) << address;
    EXPECT_EQ(counted[address].forgiven, t.forgiven) << address;
  }
  // After the loop, counted holds every address of the table, found or inserted by the lookup. Its
  // size can only differ if the log gave evidence for some other address, such as that of the
  // client with the second key or the one with the bad banner.
  EXPECT_EQ(counted.size(), typed.size()) << "an address beyond the clients'";
}

// The time of an evidence line made of `stamp` and a message; none when no evidence.
std::optional<time_t> when_of(const std::string& stamp, time_t at = now) {
  // Each stamp gets a new reader, so no earlier time can influence how this one is read.
  log_reader reader;
  // The message is one that counts at once and without help from other lines. Whether evidence
  // comes back then depends on the stamp and tag alone.
  const auto found = reader.read_line(stamp + "Invalid user x from 203.0.113.5 port 1", at);
  // None and 0 mean different things to the callers: none says that the header was refused and the
  // line with it, 0 says that the line is evidence whose time is not known.
  if (!found) return std::nullopt;
  return found->when;
}

TEST_F(SshLog, ReadsTimeStamps) {
  // 10:00:03 is 1 h 59 min 57 s before noon, or 7197 seconds. Several stamps below spell this
  // moment in other ways and expect the same value.
  EXPECT_EQ(when_of("Jan 10 10:00:03 gate sshd[1]: "), now - 7197);
  // The fraction is dropped, not rounded: .999 still belongs to second 3.
  EXPECT_EQ(when_of("Jan 10 10:00:03.999 gate sshd[1]: "), now - 7197);
  // The day may be padded with a blank, padded with a zero or not padded. The three lines from
  // here mean the same noon, one day of 86400 seconds before now.
  EXPECT_EQ(when_of("Jan  9 12:00:00 gate sshd[1]: "), now - 86400);
  EXPECT_EQ(when_of("Jan 09 12:00:00 sshd[1]: "), now - 86400);
  EXPECT_EQ(when_of("Jan 9 12:00:00 sshd[1]: "), now - 86400);
  EXPECT_EQ(when_of("<38>1 2024-01-10T10:00:03Z gate sshd 1 - - "), now - 7197);
  // A "-" in the place of the time is allowed by RFC 5424. The line stays evidence and its time is
  // 0.
  EXPECT_EQ(when_of("<38>1 - gate sshd 1 - - "), 0);
  // No year: the latest such moment not after now plus one day.
  EXPECT_EQ(when_of("Jan 11 11:59:59 gate sshd[1]: "), now + 86399);
  // One second past the limit, which is now + 86400, noon of January 11. In 2024 this stamp would
  // be now + 86401, so the year before is taken: 1704974401 less 365 days of 86400 seconds is
  // 1673438401.
  EXPECT_EQ(when_of("Jan 11 12:00:01 gate sshd[1]: "), 1673438401);              // 2023-01-11
  // Read in January, a stamp of December is almost a year ahead in the current year, so it belongs
  // to the last one. This is the usual case of a log read just after New Year.
  EXPECT_EQ(when_of("Dec 31 23:59:59 gate sshd[1]: "), 1704067199);              // 2023-12-31
  // Read from November 2023, February 29 exists in none of the years 2023, 2022 and 2021. The
  // search has to go back to 2020 and must not turn the day into March 1 on the way, which is what
  // mktime does with such a date.
  EXPECT_EQ(when_of("Feb 29 00:00:00 gate sshd[1]: ", 1700000000), 1582934400);  // 2020
  EXPECT_EQ(when_of("2024-01-10T10:00:03.123456+00:00 gate sshd[1]: "), now - 7197);
  EXPECT_EQ(when_of("2024-01-10T11:00:03+01:00 gate sshd[1]: "), now - 7197);
  // A negative offset is added: 04:30:03 and 5 h 30 min are 10:00:03 UTC. The colon in the offset
  // is optional.
  EXPECT_EQ(when_of("2024-01-10T04:30:03-0530 gate sshd[1]: "), now - 7197);
  EXPECT_EQ(when_of("2024-01-10T10:00:03Z sshd[1]: "), now - 7197);
  EXPECT_EQ(when_of("2024-01-10T10:00:03 sshd[1]: "), now - 7197);  // local time
  // One second before the epoch is a real time with the value -1. mktime and its relatives return
  // the same value for an error, so the reader cannot take -1 alone as a failure.
  EXPECT_EQ(when_of("1969-12-31T23:59:59Z sshd[1]: "), -1);
  // An offset of 24 hours is out of range and spoils the header, so the line gives no evidence,
  // unlike the next one.
  EXPECT_EQ(when_of("2024-01-10T10:00:03+24:00 sshd[1]: "), std::nullopt);
  // Every part of this stamp is within its range, but 2023 has no February 29. The header is
  // accepted and the line counts, with 0 because no such moment exists.
  EXPECT_EQ(when_of("2023-02-29T10:00:03Z sshd[1]: "), 0);
  // A plain message has no time to read. It is still evidence, so the result is 0 and not none.
  EXPECT_EQ(when_of(""), 0);
  // A malformed stamp makes no header: the line is a bare message, and no form.
  EXPECT_EQ(when_of("Jan 10 25:00:03 gate sshd[1]: "), std::nullopt);
  // A month of 13 is out of range by itself and makes the header invalid, while a day that is only
  // missing from its month, as above, costs the line no more than its time.
  EXPECT_EQ(when_of("2024-13-10T10:00:03Z sshd[1]: "), std::nullopt);
  EXPECT_EQ(when_of("Foo 10 10:00:03 gate sshd[1]: "), std::nullopt);
}

}  // namespace
