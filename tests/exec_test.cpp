/*
 * Checks is_ip_literal against a table of texts, and exec by running real shell commands and
 * comparing the string it returns. The last test has the harness take descriptors away to force
 * the failure path, then reads a file for anything printed meanwhile.
 */
#include "exec.h"

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

struct address_case {
  std::string text;
  bool accepted;
};

TEST(IsIpLiteral, AcceptsSingleAddressesOnly) {
  // The last two rows pass explicit lengths, 20 (11 + 1 + 8) and 4, to keep the zero byte inside
  // the string. Without a length the text would end at that byte and be an accepted address.
  const address_case cases[] = {
      {"192.168.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"::1", true},
      {"2001:db8::1", true},
      {"2001:DB8:0:0:0:0:0:1", true},
      {"::ffff:192.168.0.1", true},
      {"::", true},
      {"", false},
      {"256.0.0.1", false},
      {"192.168.0", false},
      {"192.168.0.01", false},
      {"010.0.0.1", false},
      {"192.168.0.0/24", false},
      {"2001:db8::/32", false},
      {"fe80::1%eth0", false},
      {"192.168.0.1:22", false},
      {"[::1]", false},
      {"localhost", false},
      {"example.com", false},
      {" 192.168.0.1", false},
      {"192.168.0.1 ", false},
      {"192.168.0.1\n", false},
      {"\n192.168.0.1", false},
      {"192.168.0.1;reboot", false},
      {"192.168.0.1 && reboot", false},
      {"$(reboot)", false},
      {"`reboot`", false},
      {"192.168.0.1|sh", false},
      {"'192.168.0.1'", false},
      {"192.168.0.*", false},
      {std::string("192.168.0.1\0; reboot", 20), false},
      {std::string("::1\0", 4), false},
  };
  for (const address_case& c : cases) {
    EXPECT_EQ(velkor::is_ip_literal(c.text), c.accepted) << '"' << c.text << '"';
  }
}

TEST(Exec, ReturnsAllOfStandardOutput) {
  EXPECT_EQ(velkor::exec("printf 'one\\ntwo\\n'"), "one\ntwo\n");
  EXPECT_EQ(velkor::exec("true"), "");
  // Standard error is left out of the result, and a non-zero exit status does not throw.
  EXPECT_EQ(velkor::exec("echo to-stderr >&2; exit 3"), "");
}

TEST(Exec, JoinsLinesLongerThanItsBuffer) {
  const std::string line(1000, 'x');
  EXPECT_EQ(velkor::exec("printf '%s\\n' " + line), line + "\n");
  EXPECT_EQ(velkor::exec("printf '%s' " + std::string(199, 'y')), std::string(199, 'y'));
}

TEST(Exec, ThrowsAndPrintsNothingWhenThePipeCannotOpen) {
  harness::temp_dir dir;
  const bool thrown = harness::without_descriptors(
      [] {
        try {
          velkor::exec("echo hi");
        } catch (const std::string& error) {
          // What is thrown is a plain std::string, so a handler for std::exception would miss it.
          return error == "[ERROR] Cant pipe stream in execute command ";
        }
        return false;
      },
      dir / "stdout");
  EXPECT_TRUE(thrown);
  EXPECT_EQ(harness::read_file(dir / "stdout"), "");
}

}  // namespace
