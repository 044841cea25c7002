// The lines kept behind bans: verbatim, at most `keep` an address, cut to
// their bound, and the same after a save and a load.

#include "evidence.h"

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using console::evidence_store;

TEST(ConsoleEvidence, KeepsTheLastLinesVerbatimAcrossASave) {
  harness::temp_dir dir;
  // The tab, line feed and percent sequence are what a line-based file must encode: an unescaped
  // line feed would split the entry, and %41 would come back as A if loading decoded what saving
  // had not escaped.
  const std::string odd = "Failed password for in\tvalid\nuser %41 from 192.0.2.1 port 22 ssh2";
  {
    evidence_store e(dir / "evidence");
    for (int i = 0; i < 5; ++i)
      e.add("192.0.2.1", "sshd", 100 + i, "line " + std::to_string(i), 3);
    e.add("192.0.2.1", "sshd", 200, odd, 3);
    std::string error;
    ASSERT_TRUE(e.save(error)) << error;
  }
  // The first store is gone by now, so whatever this one returns was read back from the saved
  // file.
  evidence_store e(dir / "evidence");
  const auto lines = e.lines("192.0.2.1");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "line 3");
  EXPECT_EQ(lines[1].text, "line 4");
  EXPECT_EQ(lines[2].text, odd);
  EXPECT_EQ(lines[2].when, 200);
  EXPECT_EQ(lines[2].service, "sshd");
  EXPECT_TRUE(e.lines("192.0.2.2").empty());
}

TEST(ConsoleEvidence, BoundsLinesAndAddresses) {
  harness::temp_dir dir;
  evidence_store e(dir / "evidence");
  // A keep of 1000000 lies far above max_lines, so the store's own cap has to bind.
  e.add("192.0.2.1", "sshd", 1, std::string(5000, 'x'), 1000000);
  EXPECT_EQ(e.lines("192.0.2.1")[0].text.size(), evidence_store::max_line_bytes);
  for (std::size_t i = 0; i < 2 * evidence_store::max_lines; ++i)
    e.add("192.0.2.1", "sshd", 2, "again", 1000000);
  EXPECT_EQ(e.lines("192.0.2.1").size(), evidence_store::max_lines);
  // This adds max_addresses + 1 new addresses with rising times, so some must go, and the newest
  // must not.
  for (std::size_t i = 0; i <= evidence_store::max_addresses; ++i)
    e.add("a" + std::to_string(i), "sshd", static_cast<time_t>(10 + i), "x", 3);
  EXPECT_LE(e.addresses(), evidence_store::max_addresses);
  EXPECT_FALSE(e.lines("a" + std::to_string(evidence_store::max_addresses)).empty());
  // Long lines from many addresses: the lines' bytes stay bounded too.
  for (std::size_t i = 0; i < 40000; ++i)
    e.add("b" + std::to_string(i), "sshd", static_cast<time_t>(100000 + i),
          std::string(evidence_store::max_line_bytes, 'y'), 1);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < 40000; ++i)
    for (const auto& l : e.lines("b" + std::to_string(i)))
      bytes += l.text.size();
  EXPECT_LE(bytes, evidence_store::max_bytes);
  EXPECT_FALSE(e.lines("b39999").empty());
}

TEST(ConsoleEvidence, ForgivesTheNewestLines) {
  harness::temp_dir dir;
  evidence_store e(dir / "evidence");
  for (int i = 0; i < 3; ++i)
    e.add("192.0.2.1", "sshd", i, "line " + std::to_string(i), 5);
  for (int i = 0; i < 4; ++i)
    e.add("192.0.2.1", "sshd", 3 + i, "more", 3);
  EXPECT_EQ(e.attempts("192.0.2.1"), 7u);  // every failure, not only the lines kept
  e.forgive("192.0.2.1", 2);
  EXPECT_EQ(e.attempts("192.0.2.1"), 5u);
  // One of three kept lines is left here, and forgiving it also clears the count, to 0 rather than
  // 5 - 1 = 4.
  e.forgive("192.0.2.1", 1);
  ASSERT_EQ(e.lines("192.0.2.1").size(), 0u);
  EXPECT_EQ(e.attempts("192.0.2.1"), 0u);
  for (int i = 0; i < 3; ++i)
    e.add("192.0.2.1", "sshd", i, "line " + std::to_string(i), 5);
  e.forgive("192.0.2.1", 2);
  ASSERT_EQ(e.lines("192.0.2.1").size(), 1u);
  EXPECT_EQ(e.lines("192.0.2.1")[0].text, "line 0");
  // Forgiving more than the one line left empties the entry, and the address itself goes.
  e.forgive("192.0.2.1", 5);
  EXPECT_EQ(e.addresses(), 0u);
}

}  // namespace
