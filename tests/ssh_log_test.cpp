#include "ssh_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct line_case {
  std::string line;
  std::optional<std::string> address;
};

TEST(SshLog, FindsTheAddressOfFailedLoginsOnly) {
  const line_case cases[] = {
      {"Failed password for root from 203.0.113.5 port 40120 ssh2", "203.0.113.5"},
      {"Failed password for invalid user admin from 203.0.113.5 port 22 ssh2", "203.0.113.5"},
      {"Failed publickey for git from 198.51.100.2 port 50000 ssh2", "198.51.100.2"},
      {"Invalid user admin from 203.0.113.5 port 40112", "203.0.113.5"},
      {"Failed password for root from 2001:db8::5 port 22 ssh2", "2001:db8::5"},
      {"Invalid user oracle from ::ffff:203.0.113.9 port 3333", "::ffff:203.0.113.9"},
      {"Dec 22 01:02:14 gate sshd[903]: Failed password for root from 203.0.113.5 port 1 ssh2",
       "203.0.113.5"},
      {"Failed password for root from 203.0.113.5 port 40120 ssh2\r\n", "203.0.113.5"},
      // User names are the attacker's: only the address sshd writes last counts.
      {"Failed password for invalid user x from 10.0.0.1 port 1 ssh2 from 203.0.113.7 port 22 ssh2",
       "203.0.113.7"},
      {"Invalid user a from 10.0.0.1 port 1 from 203.0.113.7 port 9", "203.0.113.7"},
      {"Invalid user $(reboot) from 203.0.113.8 port 9", "203.0.113.8"},
      {"Invalid user x from 203.0.113.8;reboot port 9", std::nullopt},
      {"Invalid user from from  port 9", std::nullopt},
      {"Accepted password for ops from 192.0.2.10 port 51000 ssh2", std::nullopt},
      {"Accepted publickey for ops from 192.0.2.10 port 51000 ssh2", std::nullopt},
      {"Connection closed by authenticating user root 203.0.113.5 port 40140 [preauth]",
       std::nullopt},
      {"Disconnected from invalid user admin 203.0.113.5 port 40112 [preauth]", std::nullopt},
      {"Server listening on 0.0.0.0 port 22.", std::nullopt},
      {"Failed password for root from 203.0.113.5 port 40120", std::nullopt},
      {"Failed password for root from 203.0.113.5 port ssh2", std::nullopt},
      {"Failed password for root from host.example port 22 ssh2", std::nullopt},
      {"Failed password for root from 203.0.113.0/24 port 22 ssh2", std::nullopt},
      {"Invalid user admin from 203.0.113.5", std::nullopt},
      {"", std::nullopt},
  };
  for (const line_case& c : cases) {
    EXPECT_EQ(ssh_log::failed_login_address(c.line), c.address) << c.line;
  }
}

}  // namespace
