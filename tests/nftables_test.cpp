// The nftables backend against the real kernel, with real TCP traffic from a
// peer namespace. The whole process first moves into network and mount
// namespaces of its own (netns::isolate), so that no command reaches the
// host's firewall; without root it skips (77), under CI=true it fails.

#include <nftables/libnftables.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "netns.h"
#include "nftables.h"

namespace {

using velkor::internal::nft_backend;
using velkor::internal::nft_element;
using velkor::internal::parse_address;

constexpr std::uint16_t port = 7001;
constexpr int no_answer_ms = 700;  // a dropped SYN or byte: how long to wait for nothing
constexpr int answer_ms = 3000;

const std::string banned_v4 = netns::peer_addresses[0];
const std::string allowed_v4 = netns::peer_addresses[1];
const std::string banned_v6 = netns::peer_addresses[2];
const std::string same_64 = netns::peer_addresses[3];
const std::string other_64 = netns::peer_addresses[4];

// `address` as an element; a `prefix` of 0 is the whole address.
nft_element element(const std::string& address, std::uint8_t prefix = 0,
                    std::uint32_t timeout = 3600) {
  const auto parsed = parse_address(address);
  if (!parsed) throw std::invalid_argument("not an address: " + address);
  return {*parsed, prefix != 0 ? prefix : static_cast<std::uint8_t>(parsed->v4 ? 32 : 128),
          timeout};
}

// Runs `commands` through a libnftables context of the test's own; what it
// printed, or "ERROR: " and its message.
std::string nft(const std::string& commands) {
  std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> context(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  nft_ctx_buffer_output(context.get());
  nft_ctx_buffer_error(context.get());
  const int status = nft_run_cmd_from_buffer(context.get(), commands.c_str());
  const std::string output = nft_ctx_get_output_buffer(context.get());
  const std::string error = nft_ctx_get_error_buffer(context.get());
  return status == 0 ? output : "ERROR: " + error;
}

void drop_our_table() {
  nft("delete table inet fendrix");
}

// The listed elements as "ADDRESS/PREFIX", sorted, for comparison.
std::vector<std::string> names(const std::vector<nft_element>& elements) {
  std::vector<std::string> out;
  for (const nft_element& e : elements) {
    out.push_back(velkor::internal::to_text(e.address) + "/" + std::to_string(e.prefix));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<nft_element> listed(nft_backend& backend) {
  std::string error = "not called";
  std::vector<nft_element> out = backend.list(error);
  EXPECT_EQ(error, "");
  return out;
}

// Whether set `set` of our table holds `address`, read without making anything.
bool holds(const std::string& set, const std::string& address) {
  return nft("list set inet fendrix " + set).find(" " + address + " ") != std::string::npos;
}

class Nftables : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer = new netns::peer;
    server = new netns::server(port);
  }
  static void TearDownTestSuite() {
    delete server;
    delete peer;
  }
  void SetUp() override { drop_our_table(); }
  void TearDown() override { drop_our_table(); }

  // The local address of the family of `source`.
  static const char* to(const std::string& source) {
    return source.find(':') != std::string::npos ? netns::local_v6 : netns::local_v4;
  }
  static bool answered(const std::string& source) {
    return netns::answered(*peer, source, to(source), port, answer_ms);
  }
  static bool silent(const std::string& source) {
    return !netns::answered(*peer, source, to(source), port, no_answer_ms);
  }
  static int connect(const std::string& source) {
    return netns::connect_from(*peer, source, to(source), port, answer_ms);
  }

  static netns::peer* peer;
  static netns::server* server;
};

netns::peer* Nftables::peer = nullptr;
netns::server* Nftables::server = nullptr;

TEST_F(Nftables, BannedSourceGetsNoAnswerOnNewOrEstablishedConnectionsAllowedOneDoes) {
  struct family {
    std::string banned, allowed;
  };
  for (const family& f : {family{banned_v4, allowed_v4}, family{banned_v6, other_64}}) {
    SCOPED_TRACE(f.banned);
    nft_backend backend(128);
    const int established = connect(f.banned);
    ASSERT_GE(established, 0);
    ASSERT_TRUE(netns::echoes(established, answer_ms));

    ASSERT_EQ(backend.add({element(f.banned)}), "");
    EXPECT_TRUE(silent(f.banned));
    EXPECT_FALSE(netns::echoes(established, no_answer_ms));
    EXPECT_TRUE(answered(f.allowed));

    ASSERT_EQ(backend.remove({element(f.banned)}), "");
    EXPECT_TRUE(answered(f.banned));
    close(established);
  }
}

TEST_F(Nftables, BanHoldsWhateverAnotherTableAcceptsAndLeavesItsRulesAlone) {
  // A table as ufw's or an operator's would be: it accepts the banned source
  // at the usual filter priority, and has a set and a counter of its own.
  ASSERT_EQ(nft("add table ip operator\n"
                "add set ip operator friends { type ipv4_addr; elements = { 10.7.0.2 } }\n"
                "add chain ip operator input { type filter hook input priority 0; policy drop; }\n"
                "add rule ip operator input ip saddr @friends counter accept\n"
                "add rule ip operator input ip saddr 10.7.0.3 accept\n"
                "add rule ip operator input ct state established,related accept\n"),
            "");
  const std::string before = nft("list table ip operator");
  {
    nft_backend backend(64);
    ASSERT_EQ(backend.add({element(banned_v4), element(banned_v6, 64)}), "");
    EXPECT_TRUE(silent(banned_v4));
    EXPECT_TRUE(answered(allowed_v4));
    ASSERT_EQ(backend.replace_all({element(allowed_v4, 32, 60)}), "");
    ASSERT_EQ(backend.remove({element(allowed_v4)}), "");
    listed(backend);
  }
  // The counter moved only with the traffic it accepted; the rules are the same.
  const std::string after = nft("list table ip operator");
  auto without_counters = [](std::string text) {
    const std::size_t at = text.find("counter packets");
    if (at != std::string::npos) text.erase(at, text.find(" accept", at) - at);
    return text;
  };
  EXPECT_EQ(without_counters(after), without_counters(before));
  EXPECT_NE(after.find("policy drop"), std::string::npos);
  nft("delete table ip operator");
}

TEST_F(Nftables, TimeoutLiftsTheBanWithNoProcessOfOursAlive) {
  // The ban is made by a child process that ends at once; the two checks
  // that it holds take 1.4 s of its 3.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness::in_child([] {
    nft_backend backend(128);
    return backend.add({element(banned_v4, 32, 3), element(banned_v6, 128, 3)}).empty();
  }));
  EXPECT_TRUE(silent(banned_v4));
  EXPECT_TRUE(silent(banned_v6));
  std::this_thread::sleep_until(start + std::chrono::milliseconds(3500));
  EXPECT_TRUE(answered(banned_v4));
  EXPECT_TRUE(answered(banned_v6));
  nft_backend backend(128);
  EXPECT_EQ(names(listed(backend)), std::vector<std::string>{});
}

TEST_F(Nftables, DeletedTableIsMadeAgainAndElementsGoBack) {
  nft_backend first(64);
  ASSERT_EQ(first.add({element(banned_v4)}), "");
  ASSERT_TRUE(silent(banned_v4));

  // As after a reboot: no table, no ban.
  ASSERT_EQ(nft("delete table inet fendrix"), "");
  EXPECT_TRUE(answered(banned_v4));
  {
    nft_backend next(64);
    EXPECT_EQ(names(listed(next)), std::vector<std::string>{});
    ASSERT_EQ(next.replace_all({element(banned_v4), element(banned_v6, 64)}), "");
    EXPECT_TRUE(silent(banned_v4));
    EXPECT_TRUE(silent(same_64));
  }

  // An object that made the table before it went puts it back on its next change.
  ASSERT_EQ(nft("delete table inet fendrix"), "");
  ASSERT_EQ(first.add({element(banned_v6, 64)}), "");
  EXPECT_TRUE(silent(same_64));
  EXPECT_TRUE(answered(banned_v4));
  ASSERT_EQ(nft("delete table inet fendrix"), "");
  std::string error = "not called";
  EXPECT_EQ(names(first.list(error)), std::vector<std::string>{});
  EXPECT_EQ(error, "");
}

TEST_F(Nftables, ReplaceAllKeepsExactlyTheNamedElements) {
  nft_backend backend(64);
  ASSERT_EQ(backend.add({element(banned_v4), element("192.0.2.9"), element("2001:db8::1"),
                         element("2001:db8:1::", 64)}),
            "");
  ASSERT_EQ(backend.replace_all({element(allowed_v4, 32, 60), element("2001:db8::1", 128, 90),
                                 element("2001:db8:2::", 64, 120)}),
            "");
  const std::vector<nft_element> now = listed(backend);
  EXPECT_EQ(names(now),
            (std::vector<std::string>{"10.7.0.3/32", "2001:db8:2::/64", "2001:db8::1/128"}));
  for (const nft_element& e : now) {
    EXPECT_GE(e.timeout_seconds, e.address.v4 ? 58u : 88u);
    EXPECT_LE(e.timeout_seconds, e.address.v4 ? 60u : 120u);
  }
  EXPECT_TRUE(answered(banned_v4));
  EXPECT_TRUE(silent(allowed_v4));
  ASSERT_EQ(backend.replace_all({}), "");
  EXPECT_EQ(names(listed(backend)), std::vector<std::string>{});
  EXPECT_TRUE(answered(allowed_v4));
}

TEST_F(Nftables, NetworkElementBlocksEveryAddressOfItAndNoOther) {
  nft_backend backend(64);
  // Host bits are cleared: the element is the /64 itself.
  ASSERT_EQ(backend.add({element("fd00:7:0:1::5", 64)}), "");
  EXPECT_EQ(names(listed(backend)), std::vector<std::string>{"fd00:7:0:1::/64"});
  EXPECT_TRUE(silent(banned_v6));
  EXPECT_TRUE(silent(same_64));
  EXPECT_TRUE(answered(other_64));
  EXPECT_TRUE(answered(allowed_v4));
  ASSERT_EQ(backend.remove({element(same_64, 64)}), "");
  EXPECT_TRUE(answered(banned_v6));
}

TEST_F(Nftables, SetsOfAnEarlierPrefixLengthKeepTheirRuleUntilReplaced) {
  {
    nft_backend earlier(48);
    ASSERT_EQ(earlier.add({element("fd00:7::", 48)}), "");
  }
  nft_backend backend(64);
  EXPECT_TRUE(silent(banned_v6));
  EXPECT_TRUE(silent(other_64));
  EXPECT_EQ(names(listed(backend)), std::vector<std::string>{"fd00:7::/48"});
  // A length not asked for at construction gets its set on first use.
  ASSERT_EQ(backend.add({element(banned_v6, 80)}), "");
  ASSERT_EQ(backend.replace_all({element(banned_v6, 64)}), "");
  EXPECT_TRUE(silent(same_64));
  EXPECT_TRUE(answered(other_64));
  EXPECT_EQ(names(listed(backend)), std::vector<std::string>{"fd00:7:0:1::/64"});
  // Making the table again writes each rule once.
  nft_backend again(64);
  const std::string chain = nft("list chain inet fendrix input");
  for (const std::string rule : {"@v6_64 drop", "@v6_64_tcp drop"}) {
    EXPECT_NE(chain.find(rule), std::string::npos) << chain;
    EXPECT_EQ(chain.find(rule), chain.rfind(rule)) << chain;
  }
}

TEST_F(Nftables, AddRestartsTheTimeoutOfAnElementThatIsThere) {
  nft_backend backend(128);
  for (const std::uint32_t timeout : {100u, 3000u, 50u}) {
    SCOPED_TRACE(timeout);
    ASSERT_EQ(backend.add({element(banned_v4, 32, timeout), element(banned_v6, 128, timeout)}), "");
    for (const nft_element& e : listed(backend)) {
      EXPECT_LE(e.timeout_seconds, timeout);
      EXPECT_GE(e.timeout_seconds, timeout - 2);
    }
  }
  // Of one element named twice, the longer timeout counts.
  ASSERT_EQ(backend.add({element(banned_v4, 32, 10), element(banned_v4, 32, 400)}), "");
  std::vector<nft_element> now = listed(backend);
  ASSERT_EQ(now.size(), 2u);
  for (const nft_element& e : now) {
    if (e.address.v4) {
      EXPECT_GE(e.timeout_seconds, 398u);
    }
  }
}

TEST_F(Nftables, InvalidElementChangesNothing) {
  nft_backend backend(64);
  struct bad {
    nft_element e;
    const char* reason;
  };
  const bad cases[] = {
      {element("192.0.2.1", 24), "prefix must be 32 for IPv4"},
      {element("2001:db8::1", 129), "prefix must be 32 for IPv4 and 1-128 for IPv6"},
      {element("2001:db8::1", 128, 0), "timeout must be 1-99999999 seconds"},
      {element("192.0.2.1", 32, nft_backend::max_timeout_seconds + 1), "timeout must be"},
  };
  for (const bad& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string error = backend.add({element("192.0.2.7"), c.e});
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(backend.replace_all({element("192.0.2.7"), c.e}), error);
    EXPECT_EQ(names(listed(backend)), std::vector<std::string>{});
  }
  // The longest timeout is accepted; an IPv6 prefix of 0 is refused by remove as well.
  EXPECT_EQ(backend.add({element("192.0.2.7", 32, nft_backend::max_timeout_seconds)}), "");
  nft_element no_prefix = element("2001:db8::");
  no_prefix.prefix = 0;
  EXPECT_NE(backend.remove({no_prefix}), "");
}

TEST_F(Nftables, RemovingWhatIsNotThereIsNoError) {
  nft_backend backend(128);
  ASSERT_EQ(backend.add({element(banned_v4)}), "");
  EXPECT_EQ(backend.remove({element(banned_v4), element("192.0.2.1"), element("2001:db8::2"),
                            element("2001:db8::", 56)}),
            "");
  EXPECT_EQ(backend.remove({}), "");
  EXPECT_EQ(backend.add({}), "");
  EXPECT_EQ(names(listed(backend)), std::vector<std::string>{});
}

TEST_F(Nftables, TableWeCannotUseIsAnErrorOnOneLine) {
  // A set of ours with another type: made by hand, or by something else.
  ASSERT_EQ(nft("add table inet fendrix\nadd set inet fendrix v4 { type ipv6_addr; }\n"), "");
  try {
    nft_backend backend(64);
    FAIL() << "constructed";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    EXPECT_NE(what.find("nftables: Error"), std::string::npos) << what;
  }
  EXPECT_THROW(nft_backend(0), std::runtime_error);
  EXPECT_THROW(nft_backend(129), std::runtime_error);
}

// Whatever shape the table was left in (by hand, an older release, a crash
// halfway), construction makes it whole or refuses on one line, and keeps
// the elements and what else the table holds.
TEST_F(Nftables, ConstructionMakesTheTableWholeAndKeepsItsElements) {
  const std::string made = "add table inet fendrix\n";
  const std::string v4_only = made +
                              "add set inet fendrix v4 { type ipv4_addr; flags timeout; }\n"
                              "add element inet fendrix v4 { 192.0.2.1 timeout 1h }\n";
  struct shape {
    const char* name;
    bool whole_first;  // a whole table with 192.0.2.1 in v4, then `commands`
    std::string commands;
    std::string refused;  // a part of the one-line message; "": constructed
  };
  const std::vector<shape> shapes = {
      {"no table", false, "", ""},
      {"an empty table", false, made, ""},
      {"one set, no chain", false, v4_only, ""},
      {"no rules", true, "flush chain inet fendrix input\n", ""},
      {"an accept rule before ours", true,
       "insert rule inet fendrix input ip saddr 192.0.2.1 accept\n", ""},
      {"a set and a chain not ours", true,
       "add set inet fendrix friends { type ipv4_addr; }\nadd chain inet fendrix other\n", ""},
      {"a set of an earlier prefix length without its rule", true,
       "add set inet fendrix v6_48 { type ipv6_addr; flags timeout; }\n"
       "add element inet fendrix v6_48 { fd00:7:: timeout 1h }\n",
       ""},
      {"a set of ours of another type", false,
       made + "add set inet fendrix v4 { type ipv6_addr; }\n", "nftables: Error"},
      {"chain input at another priority", false,
       made + "add chain inet fendrix input { type filter hook input priority 0; }\n",
       "nftables: Error"},
      {"chain input without a hook", false, made + "add chain inet fendrix input\n",
       "nftables: Error"},
  };
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.name);
    drop_our_table();
    if (s.whole_first) {
      nft_backend whole(128);
      ASSERT_EQ(whole.add({element("192.0.2.1")}), "");
    }
    if (!s.commands.empty()) {
      ASSERT_EQ(nft(s.commands), "");
    }
    const std::string before = nft("list table inet fendrix");
    try {
      nft_backend backend(64);
      EXPECT_EQ(s.refused, "") << "constructed";
      EXPECT_EQ(backend.check(), "");
      const std::string chain = nft("list chain inet fendrix input");
      EXPECT_EQ(chain.find("192.0.2.1 accept"), std::string::npos) << chain;
      for (const std::string rule : {"@v4 drop", "@v6_64 drop", "@v6_64_tcp drop"}) {
        EXPECT_EQ(chain.find(rule), chain.rfind(rule)) << chain;
      }
      const bool had_element = before.find("192.0.2.1") != std::string::npos;
      EXPECT_EQ(holds("v4", "192.0.2.1"), had_element);
      if (before.find("v6_48") != std::string::npos) {
        EXPECT_NE(chain.find("@v6_48 drop"), std::string::npos) << chain;
        EXPECT_TRUE(holds("v6_48", "fd00:7::"));
      }
      if (before.find("friends") != std::string::npos) {
        const std::string after = nft("list table inet fendrix");
        EXPECT_NE(after.find("set friends"), std::string::npos) << after;
        EXPECT_NE(after.find("chain other"), std::string::npos) << after;
      }
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      ASSERT_NE(s.refused, "") << what;
      EXPECT_NE(what.find(s.refused), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
      EXPECT_EQ(nft("list table inet fendrix"), before) << "nothing changed";
    }
  }
}

TEST_F(Nftables, WithoutPrivilegesConstructionThrowsTheKernelsMessage) {
  EXPECT_TRUE(harness::as_unprivileged([] {
    try {
      nft_backend backend(128);
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      std::cout << what << "\n";
      return what.find("Operation not permitted") != std::string::npos &&
             what.find('\n') == std::string::npos;
    }
    return false;
  }));
}

TEST_F(Nftables, WithoutADescriptorLeftConstructionThrowsInsteadOfEndingTheProcess) {
  // libnftables itself would call exit() here.
  EXPECT_TRUE(harness::without_descriptors(
      [] {
        try {
          nft_backend backend(128);
        } catch (const std::runtime_error& e) {
          return std::string(e.what()).find("Too many open files") != std::string::npos;
        }
        return false;
      },
      ""));
}

TEST_F(Nftables, LargeBatchesAreOneTransactionEach) {
  nft_backend backend(64);
  std::vector<nft_element> batch;
  for (std::uint32_t n = 0; n < 100000; ++n) {
    velkor::internal::ip_address a;
    a.v4 = true;
    a.bytes = {100, static_cast<std::uint8_t>(64 + (n >> 16)), static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n)};
    batch.push_back({a, 32, 600});
  }
  batch.push_back(element(banned_v4));
  ASSERT_EQ(backend.add(batch), "");
  EXPECT_EQ(listed(backend).size(), batch.size());
  EXPECT_TRUE(silent(banned_v4));
  // A batch with one element refused changes nothing: the last one is.
  std::vector<nft_element> failing(batch.begin(), batch.begin() + 1000);
  for (nft_element& e : failing) {
    e.address.bytes[0] = 198;
  }
  failing.push_back(element("192.0.2.1", 31));
  EXPECT_NE(backend.add(failing), "");
  EXPECT_EQ(listed(backend).size(), batch.size());
  EXPECT_EQ(backend.remove(batch), "");
  EXPECT_EQ(listed(backend).size(), 0u);
  EXPECT_TRUE(answered(banned_v4));
}

// The ban manager on this backend: its white list wins over a /64, its bans
// come back after a reboot's empty table, and an element its file does not
// name goes.
TEST_F(Nftables, TheBanManagerEnforcesItsFileAfterARebootAndNothingElse) {
  harness::temp_dir dir;
  const std::string db = dir / "bans.db";
  velkor::options opts;
  opts.backend = velkor::firewall::nftables;
  opts.ipv6_prefix = 64;
  auto manager = vclock::make_manager(60, 10, 3, db, opts);
  manager->add_white_list(same_64);
  EXPECT_EQ(manager->ban(velkor::ban_request{banned_v6}).status, velkor::ban_status::white_listed)
      << "a white-listed address lies in the attacker's /64";
  EXPECT_TRUE(answered(banned_v6));
  manager->set_white_list({});
  ASSERT_TRUE(manager->ban(banned_v4));
  ASSERT_TRUE(manager->ban(banned_v6));
  EXPECT_TRUE(silent(banned_v4));
  EXPECT_TRUE(silent(same_64));
  EXPECT_TRUE(answered(other_64));
  EXPECT_TRUE(answered(allowed_v4));
  manager.reset();

  // A reboot empties the kernel; something else puts an element into our set.
  ASSERT_EQ(nft("delete table inet fendrix"), "");
  ASSERT_EQ(nft_backend(128).add({element(allowed_v4)}), "");
  EXPECT_TRUE(silent(allowed_v4));
  manager = vclock::make_manager(60, 10, 3, db, opts);
  EXPECT_TRUE(silent(banned_v4));
  EXPECT_TRUE(silent(same_64));
  EXPECT_TRUE(answered(allowed_v4)) << "an element the ban list does not name is removed";
  EXPECT_TRUE(manager->lift(same_64)) << "any address of the /64 names its ban";
  EXPECT_TRUE(answered(banned_v6));
}

// Whatever empties the table or its chain, the manager puts it back within
// two seconds, with every ban enforced again; each repair is told once.
TEST_F(Nftables, AFlushedChainTableOrRulesetIsEnforcedAgainWithinTwoSeconds) {
  harness::temp_dir dir;
  velkor::options opts;
  opts.backend = velkor::firewall::nftables;
  opts.ipv6_prefix = 64;
  auto manager = vclock::make_manager(60, 10, 3, dir / "bans.db", opts);
  ASSERT_TRUE(manager->ban(banned_v4));
  ASSERT_TRUE(manager->ban(banned_v6));
  EXPECT_EQ(manager->enforcing(), "");
  // The peer's IPv6 addresses may need a moment before their first answer.
  ASSERT_TRUE(answered(other_64) || answered(other_64));
  for (const char* command : {"flush chain inet fendrix input", "flush table inet fendrix",
                              "flush ruleset", "delete chain inet fendrix input",
                              "flush set inet fendrix v4", "flush set inet fendrix v6_64"}) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(silent(banned_v4));
    ASSERT_TRUE(silent(same_64));
    testing::internal::CaptureStdout();
    const auto flushed = std::chrono::steady_clock::now();
    ASSERT_EQ(nft(command), "");
    // Until it is whole again: the table's shape and both elements.
    const auto whole = [&] {
      return manager->enforcing().empty() && holds("v4", banned_v4) &&
             holds("v6_64", "fd00:7:0:1::");
    };
    while (!whole() && std::chrono::steady_clock::now() - flushed < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(std::chrono::steady_clock::now() - flushed, std::chrono::seconds(2));
    EXPECT_TRUE(silent(banned_v4));
    // Said once: no line twice, and nothing more once it is whole.
    std::istringstream said(testing::internal::GetCapturedStdout());
    std::set<std::string> lines;
    std::size_t count = 0;
    for (std::string line; std::getline(said, line); ++count)
      lines.insert(line);
    EXPECT_EQ(lines.size(), count);
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, 2u) << "the shape, then the elements";
    EXPECT_TRUE(silent(same_64));
    EXPECT_TRUE(answered(allowed_v4));
    EXPECT_TRUE(answered(other_64));
  }
  EXPECT_EQ(manager->stats().unenforced, 0u);
}

// Two managers of one table would each empty the other's sets: the second
// is refused, named the first, and the first's bans stay. A mark left by a
// process gone is taken over.
TEST_F(Nftables, ASecondManagerOfAnotherBanListIsRefusedAndTheFirstsBansStay) {
  harness::temp_dir dir;
  velkor::options opts;
  opts.backend = velkor::firewall::nftables;
  auto first = vclock::make_manager(60, 10, 3, dir / "first.db", opts);
  ASSERT_TRUE(first->ban(banned_v4));
  try {
    velkor::fendrix second(60, 10, 3, dir / "second.db", opts);
    ADD_FAILURE() << "a second manager was let in";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "nftables: table inet fendrix belongs to another ban manager: process " +
                  std::to_string(getpid()) + ", ban list " + dir.path() + "/first.db");
  }
  EXPECT_TRUE(holds("v4", banned_v4));
  EXPECT_TRUE(silent(banned_v4));
  first.reset();

  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  ASSERT_EQ(nft("flush set inet fendrix owner\nadd element inet fendrix owner { 1 comment \"pid " +
                std::to_string(gone) + " list /var/lib/elsewhere.db\" }"),
            "");
  auto second = vclock::make_manager(60, 10, 3, dir / "second.db", opts);
  EXPECT_NE(nft("list set inet fendrix owner").find("list " + dir.path() + "/second.db\""),
            std::string::npos);
}

// More bans than one transaction takes go into the kernel a chunk at a
// time, into an empty kernel and into one that holds them already, with none
// missing meanwhile; an element the file does not name then stays until its
// own timeout.
TEST_F(Nftables, ALargeBanListGoesIntoTheKernelInChunks) {
  harness::temp_dir dir;
  const std::string db = dir / "bans.db";
  const std::string made = std::to_string(vclock::now());
  std::string lines;
  for (int n = 0; n < 25000; ++n)
    lines +=
        "10.200." + std::to_string(n / 256) + "." + std::to_string(n % 256) + "-" + made + "\n";
  lines += banned_v4 + "-" + made + "\n";
  harness::write_file(db, lines);
  velkor::options opts;
  opts.backend = velkor::firewall::nftables;
  for (const char* kernel : {"empty", "full"}) {
    if (std::string(kernel) == "full") {
      ASSERT_EQ(nft_backend(128).add({element(allowed_v4)}), "");
    }
    auto manager = vclock::make_manager(60, 10, 3, db, opts);
    nft_backend backend(128);
    EXPECT_EQ(listed(backend).size(), std::string(kernel) == "full" ? 25002u : 25001u) << kernel;
    EXPECT_TRUE(silent(banned_v4)) << kernel;
    EXPECT_EQ(harness::read_file(db), lines) << "a compact list is not rewritten";
  }
}

// A service's ban closes its TCP ports of the address and no other: the
// port 22 of the address and of its /64 goes silent, established
// connections included, while 7001 answers; a second service's ban of the
// same address closes its ports too; both are what the table's repair and
// a restart put back, and the lift opens them again. A ban with no service
// closes every port and takes the port elements out.
TEST_F(Nftables, AServiceBanClosesOnlyItsPortsAndTwoServicesCloseBothTillTheLift) {
  constexpr std::uint16_t ssh = 22;
  netns::server ssh_server(ssh);
  const auto answers = [](const std::string& source, std::uint16_t at) {
    return netns::answered(*peer, source, to(source), at, answer_ms);
  };
  const auto quiet = [](const std::string& source, std::uint16_t at) {
    return !netns::answered(*peer, source, to(source), at, no_answer_ms);
  };
  harness::temp_dir dir;
  velkor::options opts;
  opts.backend = velkor::firewall::nftables;
  opts.ipv6_prefix = 64;
  auto manager = vclock::make_manager(60, 10, 3, dir / "bans.db", opts);
  const auto services = [](velkor::fendrix& m) {
    m.set_service("sshd", 60, 10, 3, {ssh});
    m.set_service("web", 60, 10, 3, {port, 8443});
  };
  services(*manager);
  ASSERT_TRUE(answers(other_64, ssh) || answers(other_64, ssh));
  const int established = netns::connect_from(*peer, banned_v4, netns::local_v4, ssh, answer_ms);
  ASSERT_GE(established, 0);
  ASSERT_TRUE(netns::echoes(established, answer_ms));

  for (const std::string& address : {banned_v4, banned_v6}) {
    ASSERT_TRUE(manager->ban(velkor::ban_request{address, 0, "failures", "", "sshd"}).ok());
  }
  EXPECT_TRUE(holds("v4_tcp", banned_v4 + " . 22"));
  EXPECT_FALSE(holds("v4", banned_v4));
  EXPECT_FALSE(netns::echoes(established, no_answer_ms));
  EXPECT_TRUE(quiet(banned_v4, ssh));
  EXPECT_TRUE(quiet(same_64, ssh));
  EXPECT_TRUE(answers(banned_v4, port));
  EXPECT_TRUE(answers(same_64, port));
  EXPECT_TRUE(answers(allowed_v4, ssh));
  EXPECT_TRUE(answers(other_64, ssh));
  EXPECT_TRUE(manager->is_banned(banned_v4, "sshd"));
  EXPECT_FALSE(manager->is_banned(banned_v4, "web"));

  ASSERT_TRUE(manager->ban(velkor::ban_request{banned_v4, 0, "failures", "", "web"}).ok());
  EXPECT_TRUE(quiet(banned_v4, ssh));
  EXPECT_TRUE(quiet(banned_v4, port));
  EXPECT_TRUE(answers(allowed_v4, port));
  EXPECT_TRUE(manager->is_banned(banned_v4, "sshd") && manager->is_banned(banned_v4, "web"));

  // The table's repair knows the port sets and their rules.
  EXPECT_EQ(manager->enforcing(), "");
  ASSERT_EQ(nft("flush set inet fendrix v4_tcp"), "");
  const auto flushed = std::chrono::steady_clock::now();
  while (!holds("v4_tcp", banned_v4 + " . 7001") &&
         std::chrono::steady_clock::now() - flushed < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(std::chrono::steady_clock::now() - flushed, std::chrono::seconds(2));
  EXPECT_TRUE(holds("v4_tcp", banned_v4 + " . 22"));
  EXPECT_TRUE(quiet(banned_v4, ssh));

  // A restart puts back what the ban list names, ports and all.
  manager.reset();
  drop_our_table();
  manager = vclock::make_manager(60, 10, 3, dir / "bans.db", opts);
  services(*manager);
  EXPECT_TRUE(quiet(banned_v4, ssh));
  EXPECT_TRUE(quiet(banned_v4, port));
  EXPECT_TRUE(quiet(same_64, ssh));
  EXPECT_TRUE(answers(same_64, port));
  EXPECT_TRUE(holds("v4_tcp", banned_v4 + " . 8443"));

  ASSERT_TRUE(manager->lift(banned_v4));
  EXPECT_TRUE(answers(banned_v4, ssh));
  EXPECT_TRUE(answers(banned_v4, port));
  EXPECT_FALSE(holds("v4_tcp", banned_v4));

  // A ban with no service closes every port, and its port elements go.
  ASSERT_TRUE(manager->ban(banned_v6));
  EXPECT_TRUE(quiet(same_64, port));
  EXPECT_TRUE(quiet(same_64, ssh));
  EXPECT_TRUE(holds("v6_64", "fd00:7:0:1::"));
  EXPECT_FALSE(holds("v6_64_tcp", "fd00:7:0:1::"));
  ASSERT_TRUE(manager->lift(banned_v6));
  EXPECT_TRUE(answers(same_64, ssh));
  EXPECT_TRUE(answers(same_64, port));
  EXPECT_EQ(manager->stats().unenforced, 0u);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string reason = netns::isolate();
  if (!reason.empty()) {
    const bool ci = std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true";
    std::cerr << "nftables_test: " << (ci ? "cannot run: " : "skipped: ") << reason << "\n";
    return ci ? 1 : 77;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
