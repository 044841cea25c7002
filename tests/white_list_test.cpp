/*
 * Checks white_list through add(), contains() and size(), mostly with tables of texts. An entry
 * may be an address, a network or, failing both, plain text that matches only itself; the tables
 * check that equal spellings meet and near ones stay apart. Each test builds its own lists, so no
 * state passes between tests. One test takes its expected answers from parse_address() instead of
 * a table.
 */
#include "white_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velkor::internal::parse_address;
using velkor::internal::white_list;

struct coverage {
  std::string entry;
  std::vector<std::string> inside;   // queries the entry alone matches
  std::vector<std::string> outside;  // queries it does not
};

const std::vector<coverage> coverages = {
    // Every spelling of one IPv6 address is the same address.
    {"2001:db8::1",
     {"2001:db8::1", "2001:0db8:0:0::1", "2001:DB8::1", "2001:db8:0:0:0:0:0:1",
      "2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::0:1", "2001:db8::1/128"},
     {"2001:db8::2", " 2001:db8::1", "2001:db8::1%lo", "::1"}},
    {"2001:0DB8:0000::0001", {"2001:db8::1"}, {"2001:db8::"}},
    // An IPv4-mapped address is the IPv4 address, whichever way it is written.
    {"192.0.2.1",
     {"192.0.2.1", "::ffff:192.0.2.1", "::FFFF:c000:0201", "0:0:0:0:0:ffff:192.0.2.1"},
     {"192.0.2.2", "::192.0.2.1", "192.0.2.01", "2001:db8::c000:201", "192.0.2.1 "}},
    {"::ffff:192.0.2.1", {"192.0.2.1", "::ffff:c000:201"}, {"192.0.2.0"}},
    // Networks of each family, host bits in the text ignored.
    {"0.0.0.0/0", {"0.0.0.0", "255.255.255.255", "::ffff:203.0.113.9"}, {"2001:db8::1", "::"}},
    {"10.0.0.0/8",
     {"10.0.0.1", "10.255.255.255", "::ffff:10.0.0.1"},
     {"11.0.0.0", "9.255.255.255"}},
    {"10.1.2.3/8", {"10.200.0.1", "10.0.0.0"}, {"11.1.2.3"}},
    {"::ffff:10.0.0.0/104", {"10.9.9.9", "::ffff:10.0.0.1"}, {"11.0.0.0", "::a00:1"}},
    {"198.51.100.6/31", {"198.51.100.6", "198.51.100.7"}, {"198.51.100.5", "198.51.100.8"}},
    {"198.51.100.7/31", {"198.51.100.6", "198.51.100.7"}, {"198.51.100.8"}},
    {"203.0.113.5/32", {"203.0.113.5", "::ffff:203.0.113.5"}, {"203.0.113.4", "203.0.113.6"}},
    {"2001:db8:1:2::/64",
     {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff"},
     {"2001:db8:1:3::", "2001:db8:1:1:ffff:ffff:ffff:ffff"}},
    {"2001:db8:1:2:3:4:5:6/64", {"2001:db8:1:2::"}, {"2001:db8:1:3::"}},
    {"2001:db8::5/128", {"2001:db8::5"}, {"2001:db8::4", "2001:db8::6"}},
    {"::ffff:0:0/96", {"0.0.0.0", "203.0.113.1"}, {"2001:db8::1", "::1"}},
    // IPv6 networks that hold the mapped range hold every IPv4 address.
    {"::/0", {"2001:db8::1", "::1", "192.0.2.1", "::ffff:192.0.2.1"}, {"host"}},
    {"::/64", {"::1", "192.0.2.1"}, {"2001:db8::"}},
    {"::ffff:10.0.0.0/80", {"::1", "192.0.2.1"}, {"2001:db8::"}},
    {"::/96", {"::1", "::192.0.2.1"}, {"192.0.2.1", "::1:0:0"}},
    // Text that is neither an address nor a network means only itself.
    {"10.0.0.01", {"10.0.0.01"}, {"10.0.0.1"}},
    {"10.0.0.0/33", {"10.0.0.0/33"}, {"10.0.0.0", "10.0.0.1"}},
    {"10.0.0.0/", {"10.0.0.0/"}, {"10.0.0.0"}},
    {"/8", {"/8"}, {"10.0.0.0"}},
    {"10.0.0.0/08", {"10.0.0.0/08"}, {"10.0.0.1", "10.0.0.0/8"}},
    {"2001:db8::/129", {"2001:db8::/129"}, {"2001:db8::"}},
    {"host.example", {"host.example"}, {"HOST.example", "host.example."}},
    {"", {""}, {"0.0.0.0", " "}},
    {std::string("192.0.2.1\0x", 11), {std::string("192.0.2.1\0x", 11)}, {"192.0.2.1"}},
};

TEST(WhiteList, EachEntryMatchesWhatItCovers) {
  for (const coverage& c : coverages) {
    // A fresh list for each row, so that a match comes from this entry and not from a wider one,
    // such as ::/0, added before it.
    white_list list;
    ASSERT_TRUE(list.add(c.entry)) << c.entry;
    for (const std::string& query : c.inside)
      EXPECT_TRUE(list.contains(query)) << c.entry << " should hold " << query;
    for (const std::string& query : c.outside)
      EXPECT_FALSE(list.contains(query)) << c.entry << " should not hold " << query;
  }
}

TEST(WhiteList, BadPrefixTextsAreTextEntries) {
  for (const std::string text :
       {"10.0.0.0/+8", "10.0.0.0/ 8", "10.0.0.0/8 ", "10.0.0.0/8/8", "10.0.0.0/-0", "10.0.0.0/0x8",
        "10.0.0.0/1000", "2001:db8::/0128", "host/8", "10.0.0/8"}) {
    white_list list;
    ASSERT_TRUE(list.add(text)) << text;
    EXPECT_TRUE(list.contains(text)) << text;
    EXPECT_FALSE(list.contains("10.0.0.1")) << text;
    EXPECT_FALSE(list.contains("2001:db8::1")) << text;
  }
}

TEST(WhiteList, EqualEntriesAreAddedOnce) {
  const std::vector<std::vector<std::string>> spellings = {
      {"2001:db8::1", "2001:0db8::1", "2001:db8::1/128", "2001:db8:0::1/128"},
      {"192.0.2.1", "::ffff:192.0.2.1", "192.0.2.1/32", "::ffff:192.0.2.1/128"},
      {"10.0.0.0/8", "10.1.2.3/8", "::ffff:10.0.0.0/104", "::ffff:10.9.0.0/104"},
      {"0.0.0.0/0", "255.0.0.0/0", "::ffff:0:0/96"},
      {"host", "host"},
  };
  white_list list;
  for (const std::vector<std::string>& same : spellings) {
    EXPECT_TRUE(list.add(same.front())) << same.front();
    for (std::size_t i = 1; i < same.size(); ++i)
      EXPECT_FALSE(list.add(same[i])) << same[i];
  }
  EXPECT_EQ(list.size(), spellings.size());
}

TEST(WhiteList, NearEntriesAreDistinct) {
  white_list list;
  for (const std::string text : {"10.0.0.0/8", "10.0.0.0/9", "0.0.0.0/0", "::/0", "10.0.0.1",
                                 "10.0.0.01", "::a00:1", "::ffff:10.0.0.1/95"})
    EXPECT_TRUE(list.add(text)) << text;
  EXPECT_EQ(list.size(), 8u);
}

TEST(WhiteList, EmptyListHoldsNothing) {
  const white_list list;
  EXPECT_EQ(list.size(), 0u);
  for (const std::string query : {"", "0.0.0.0", "::", "192.0.2.1", "host"})
    EXPECT_FALSE(list.contains(query)) << query;
}

// The two /0 networks cover every address of both families, so contains() tells whether the list
// took the text for an address. That answer must agree with parse_address(), so a new text needs
// no expected result beside it.
TEST(WhiteList, ReadsAddressesAsTheAddressUnitDoes) {
  std::vector<std::string> texts = {"1.2.3.4",
                                    "0.0.0.0",
                                    "255.255.255.255",
                                    "01.2.3.4",
                                    "1.2.3.04",
                                    "1.2.3.00",
                                    "1.2.3.4.",
                                    ".1.2.3.4",
                                    "1.2.3",
                                    "1.2.3.4.5",
                                    "256.1.1.1",
                                    "1.2.3.1000",
                                    "1..3.4",
                                    "+1.2.3.4",
                                    "1.2.3.-4",
                                    "1.2.3.4 ",
                                    "0x1.2.3.4",
                                    "1.2.3.4/32",
                                    "::",
                                    "::ffff:1.2.3.4",
                                    "::ffff:01.2.3.4",
                                    "1::2::3",
                                    "12345::1",
                                    "1:2:3:4:5:6:7::",
                                    "host:1::",
                                    "2001:db8::g",
                                    "fe80::1%1",
                                    "1:2:3:4:5:6:7:8:9",
                                    ":",
                                    "",
                                    "localhost"};
  // The explicit length, seven characters and the NUL, keeps the NUL in the string.
  texts.push_back(std::string("1.2.3.4\0", 8));
  white_list everything;
  everything.add("0.0.0.0/0");
  everything.add("::/0");
  for (const std::string& text : texts)
    EXPECT_EQ(everything.contains(text), parse_address(text).has_value()) << text;
}

TEST(WhiteList, AddressesBesideTextEntries) {
  white_list list;
  for (const std::string text : {"192.0.2.1", "::ffff:192.0.2.2", "2001:db8::1", "host"})
    list.add(text);
  for (const std::string query :
       {"192.0.2.1", "192.0.2.2", "::ffff:192.0.2.1", "2001:db8:0::1", "host"})
    EXPECT_TRUE(list.contains(query)) << query;
  for (const std::string query : {"192.0.2.3", "192.0.2.01", "::ffff:192.0.2.3", "Host", ""})
    EXPECT_FALSE(list.contains(query)) << query;
}

TEST(WhiteList, NetworkTextAsksForThatNetwork) {
  white_list list;
  list.add("10.0.0.0/8");
  list.add("2001:db8::/32");
  for (const std::string query :
       {"10.0.0.0/8", "10.1.2.3/8", "::ffff:10.0.0.0/104", "2001:db8::/32", "2001:0db8:1::/32"})
    EXPECT_TRUE(list.contains(query)) << query;
  for (const std::string query : {"10.0.0.0/9", "10.0.0.0/16", "10.0.0.0/7", "2001:db8::/48"})
    EXPECT_FALSE(list.contains(query)) << query;
}

TEST(WhiteList, ProbesEveryPrefixLengthInUse) {
  white_list list;
  for (const std::string text : {"10.0.0.0/8", "192.0.2.1", "198.51.100.0/24", "203.0.113.64/26",
                                 "2001:db8::/32", "2001:db8:ffff::1", "fd00::/8", "host"})
    list.add(text);
  for (const std::string query : {"10.1.1.1", "192.0.2.1", "198.51.100.77", "203.0.113.127",
                                  "::ffff:203.0.113.64", "2001:db8:1::", "fdff::1", "host"})
    EXPECT_TRUE(list.contains(query)) << query;
  for (const std::string query : {"192.0.2.2", "203.0.113.63", "203.0.113.128", "11.0.0.0",
                                  "2001:db9::", "::1", "fe00::", "2001:db8::/31"})
    EXPECT_FALSE(list.contains(query)) << query;
}

// Adds the even numbers only, each as an address and as a /48, which makes 5000 * 2 = 10000
// entries. The odd numbers then show that a grown list gives no false matches.
TEST(WhiteList, HoldsManyEntriesAsItGrows) {
  const auto ip = [](int n) {
    return "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
  };
  white_list list;
  // Decimal n below 10000 is also a valid, distinct IPv6 group.
  for (int n = 0; n < 10000; n += 2) {
    ASSERT_TRUE(list.add(ip(n)));
    ASSERT_TRUE(list.add("2001:db8:" + std::to_string(n) + "::/48"));
  }
  EXPECT_EQ(list.size(), 10000u);
  for (int n = 0; n < 10000; ++n) {
    EXPECT_EQ(list.contains(ip(n)), n % 2 == 0) << ip(n);
    // Three groups make the 48 bits of the network, so the fourth group, 1, and the rest of the
    // query do not affect the match.
    EXPECT_EQ(list.contains("2001:db8:" + std::to_string(n) + ":1::1"), n % 2 == 0) << n;
  }
}

}  // namespace
