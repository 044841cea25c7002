// The fleet link against a real nats-server with JetStream on loopback.

#include "link.h"

#include <arpa/inet.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

// Runs fleet links against a live nats-server started for each test, and checks what passes
// between them. A test gives each link a set of hooks that record into a plain struct, publishes
// bans through one link, then polls the records of the other until the expected result shows or a
// deadline passes. The server can be killed and started again on the same port and store, which
// lets a test cut the connection in the middle. The recording struct has to outlive its link,
// because the hooks point into it.
extern char** environ;

namespace velkor::fleet {
namespace {

const char* const server_program = "/usr/sbin/nats-server";

bool port_open(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return open;
}

// One nats-server -js on 127.0.0.1, its store in a directory of its own.
class nats_server {
 public:
  nats_server() : port_(20000 + getpid() % 20000) {
    char pattern[] = "/tmp/fleet_link_test.XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~nats_server() {
    stop();
    std::filesystem::remove_all(dir_);
  }
  bool start() {
    const std::string port = std::to_string(port_), store = dir_ + "/store";
    const std::string log = dir_ + "/log";
    // setpriv execs the server in its own place: a test that aborts or is
    // killed for its time takes its server along.
    const char* argv[] = {
        "/usr/bin/setpriv", "--pdeathsig", "KILL",       server_program, "-js",         "-a",
        "127.0.0.1",        "-p",          port.c_str(), "-sd",          store.c_str(), "-l",
        log.c_str(),        nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      return false;
    }
    for (int i = 0; i < 100 && !port_open(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return port_open(port_);
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::string dir_;
  pid_t pid_ = 0;
};

// What one host's link did, as its hooks saw it.
struct host {
  std::mutex mutex;
  std::vector<std::pair<ban_message, time_t>> applied;  // guarded by mutex
  std::vector<std::string> said;                        // guarded by mutex
  std::vector<std::string> lifts, refusals;             // guarded by mutex
  std::atomic<time_t> skew{0};
  std::atomic<int> slow_ms{0};  // each apply takes this long
  std::string white;
  std::string failing;  // the first `failures` bans of it do not hold
  int failures = 0;
  bool keeps_list = false;       // answers own_bans() with `own`
  std::vector<ban_message> own;  // guarded by mutex

  hooks make() {
    hooks h;
    h.apply = [this](const std::vector<fleet_ban>& bans) {
      std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms.load()));
      const std::lock_guard<std::mutex> lock(mutex);
      std::vector<ban_result> results;
      for (const fleet_ban& b : bans) {
        if (b.message.ip == failing && failures > 0) {
          --failures;
          results.push_back(ban_result::retry);
          continue;
        }
        applied.emplace_back(b.message, b.remaining);
        results.push_back(ban_result::held);
      }
      return results;
    };
    h.lift = [this](const std::string& target, const std::string& origin) {
      const std::lock_guard<std::mutex> lock(mutex);
      lifts.push_back(target + " " + origin);
    };
    h.refuse = [this](const std::string& ip, const std::string& origin, const char* reason) {
      const std::lock_guard<std::mutex> lock(mutex);
      refusals.push_back(ip + " " + origin + " " + reason);
    };
    h.white_listed = [this](const std::string& ip) { return ip == white; };
    h.say = [this](const std::string& line) {
      const std::lock_guard<std::mutex> lock(mutex);
      said.push_back(line);
    };
    h.now = [this] { return time(nullptr) + skew.load(); };
    if (keeps_list) {
      h.own_bans = [this] {
        const std::lock_guard<std::mutex> lock(mutex);
        return own;
      };
    }
    return h;
  }
  std::size_t applied_count() {
    const std::lock_guard<std::mutex> lock(mutex);
    return applied.size();
  }
  std::set<std::string> applied_ips() {
    const std::lock_guard<std::mutex> lock(mutex);
    std::set<std::string> ips;
    for (const auto& [m, remaining] : applied)
      ips.insert(m.ip);
    return ips;
  }
  std::vector<std::string> copy(const std::vector<std::string>& v) {
    const std::lock_guard<std::mutex> lock(mutex);
    return v;
  }
  std::size_t said_count(const std::string& part) {
    const std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (const std::string& line : said)
      n += line.find(part) != std::string::npos;
    return n;
  }
};

// Tests done() before looking at the clock, so it runs at least once, and returns as soon as it
// holds; the limit costs time only on failure.
template <typename F>
bool within(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class FleetLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(server_program, X_OK) != 0) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << server_program << " is missing";
      GTEST_SKIP() << server_program << " is missing (Debian: nats-server)";
    }
    ASSERT_TRUE(server.start()) << "nats-server did not start";
  }
  std::unique_ptr<link> start(const std::string& id, host& h, int ack_wait_ms = 30000,
                              unsigned max_per_minute = 5000, std::size_t batch_bans = 256) {
    settings s;
    s.ack_wait_ms = ack_wait_ms;
    s.urls = {server.url()};
    s.id = id;
    s.max_duration = 86400;
    s.max_per_minute = max_per_minute;
    s.batch_bans = batch_bans;
    s.addresses = {"198.51.100.250"};
    s.snapshot_every_ms = snapshot_every_ms;
    std::string error;
    std::unique_ptr<link> l = link::start(s, h.make(), error);
    EXPECT_TRUE(l) << error;
    return l;
  }
  static std::string address(int i) {
    return "10." + std::to_string(i / 62500 + 10) + "." + std::to_string(i / 250 % 250) + "." +
           std::to_string(i % 250 + 1);
  }
  static ban_message ban(const std::string& ip, time_t age, time_t duration,
                         const std::string& origin) {
    return ban_message{ip, time(nullptr) - age, duration, origin, "failed-password"};
  }
  nats_server server;
  int snapshot_every_ms = 300;  // how often a host writes its unchanged list's head
  const std::chrono::milliseconds second{1000}, wait{10000};
};

TEST_F(FleetLink, AnotherHostsBanArrivesForItsRemainingTime) {
  host a, b;
  b.white = "192.0.2.99";
  auto la = start("a", a);
  auto lb = start("b", b);
  la->publish(ban("192.0.2.1", 100, 600, "a"));
  la->publish(ban("192.0.2.99", 0, 600, "a"));
  ASSERT_TRUE(
      within(wait, [&] { return b.applied_count() == 1 && b.said_count("white-listed") == 1; }));
  EXPECT_EQ(b.applied[0].first.ip, "192.0.2.1");
  // Banned 100 seconds ago for 600, so 500 remain; the tolerance of 5 absorbs delivery time.
  EXPECT_NEAR(static_cast<double>(b.applied[0].second), 500, 5);
  EXPECT_EQ(a.applied_count(), 0u) << "a host applied its own ban";
  EXPECT_EQ(la->counters().published, 2u);
}

TEST_F(FleetLink, AHostThatWasAwayCatchesUpWithWhatIsStillDue) {
  host a, b;
  auto la = start("a", a);
  {
    auto lb = start("b", b);
    la->publish(ban("192.0.2.1", 0, 600, "a"));
    ASSERT_TRUE(within(wait, [&] { return b.applied_count() == 1; }));
  }
  la->publish(ban("192.0.2.2", 0, 600, "a"));
  la->publish(ban("192.0.2.3", 0, 30, "a"));  // runs out while b is away
  ASSERT_TRUE(within(wait, [&] { return la->counters().published == 3; }));
  host back;
  // Sixty seconds on, the second ban has 600 - 60 = 540 left, while the 30-second one is already
  // over.
  back.skew = 60;
  auto lb = start("b", back);
  ASSERT_TRUE(within(wait, [&] { return back.applied_count() >= 1; }));
  // Leaves time for a wrongly delivered extra ban to show up before the count is checked.
  std::this_thread::sleep_for(second);
  ASSERT_EQ(back.applied_count(), 1u) << "replayed, or applied a ban that ran out";
  EXPECT_EQ(back.applied[0].first.ip, "192.0.2.2");
  EXPECT_NEAR(static_cast<double>(back.applied[0].second), 540, 5);
}

TEST_F(FleetLink, ServerDownQueuesAndSaysSoOnce) {
  host a, b;
  auto la = start("a", a);
  auto lb = start("b", b);
  ASSERT_TRUE(within(wait, [&] { return a.said_count("fleet: connected") == 1; }));
  server.stop();
  for (int i = 1; i <= 3; ++i)
    la->publish(ban("192.0.2." + std::to_string(i), 0, 600, "a"));
  ASSERT_TRUE(within(wait, [&] { return a.said_count("unreachable") == 1; }));
  std::this_thread::sleep_for(2 * second);
  EXPECT_EQ(a.said_count("unreachable"), 1u);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(within(wait, [&] { return b.applied_count() == 3; }))
      << ::testing::PrintToString(b.said);
  EXPECT_EQ(a.said_count("reachable again"), 1u) << ::testing::PrintToString(a.said);
  EXPECT_EQ(la->counters().dropped, 0u);
}

TEST_F(FleetLink, ABurstArrivesWhole) {
  host a, b;
  auto la = start("a", a);
  auto lb = start("b", b);
  // Past several publishing batches, and past the cap's default minute.
  for (int i = 0; i < 1000; ++i) {
    la->publish(
        ban("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 0, 600, "a"));
  }
  EXPECT_TRUE(within(wait, [&] { return b.applied_count() == 1000; })) << b.applied_count();
  EXPECT_EQ(la->counters().published, 1000u);
}

// libnats calls every connection back on one thread of its own, in turn. A
// connection whose disconnection is slow to handle holds that thread while
// the link closes, so the link's own disconnection is called after it is gone.
TEST_F(FleetLink, ALinkGoesAwayBeforeLibnatsCallsItBack) {
  host h;
  auto l = start("a", h);
  ASSERT_TRUE(within(wait, [&] { return h.said_count("fleet: connected") == 1; }));
  natsOptions* o = nullptr;
  natsConnection* slow = nullptr;
  ASSERT_EQ(natsOptions_Create(&o), NATS_OK);
  natsOptions_SetURL(o, server.url().c_str());
  natsOptions_SetDisconnectedCB(
      o,
      [](natsConnection*, void*) { std::this_thread::sleep_for(std::chrono::milliseconds(500)); },
      nullptr);
  ASSERT_EQ(natsConnection_Connect(&slow, o), NATS_OK);
  natsConnection_Close(slow);
  l.reset();
  // Outlasts the 500 ms callback, so the link's late callback runs within this test. Nothing is
  // asserted afterwards: the process surviving is the result.
  std::this_thread::sleep_for(second);
  natsConnection_Destroy(slow);
  natsOptions_Destroy(o);
}

// A plain client of the test's server, for what no host's link does: an
// operator's message, a stream deleted and made again.
class client {
 public:
  explicit client(const std::string& url) {
    natsOptions_Create(&options_);
    natsOptions_SetURL(options_, url.c_str());
    natsOptions_SetTimeout(options_, 2000);
    if (natsConnection_Connect(&connection_, options_) == NATS_OK)
      natsConnection_JetStream(&js_, connection_, nullptr);
  }
  ~client() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(connection_);
    natsOptions_Destroy(options_);
  }
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  bool publish(const std::string& subject, const std::string& text) {
    jsPubAck* ack = nullptr;
    const natsStatus s = js_Publish(&ack, js_, subject.c_str(), text.data(),
                                    static_cast<int>(text.size()), nullptr, nullptr);
    jsPubAck_Destroy(ack);
    return s == NATS_OK;
  }
  // The texts of the messages the stream holds on `subject`, oldest first.
  std::vector<std::string> stored(const std::string& subject) {
    std::vector<std::string> texts;
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Ordered = true;
    natsSubscription* sub = nullptr;
    if (js_SubscribeSync(&sub, js_, subject.c_str(), nullptr, &so, nullptr) != NATS_OK) return {};
    for (natsMsg* m = nullptr; natsSubscription_NextMsg(&m, sub, 1000) == NATS_OK;) {
      texts.emplace_back(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m)));
      natsMsg_Destroy(m);
    }
    natsSubscription_Destroy(sub);
    return texts;
  }
  // The sequence of the stream's last message; 0 when it cannot be asked.
  uint64_t last_seq() {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js_, "FENDRIX_BANS", nullptr, nullptr) != NATS_OK) return 0;
    const uint64_t last = si->State.LastSeq;
    jsStreamInfo_Destroy(si);
    return last;
  }
  // Deletes the stream and makes it again as a host of the fleet would.
  bool remake_stream() {
    if (js_DeleteStream(js_, "FENDRIX_BANS", nullptr, nullptr) != NATS_OK) return false;
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {"fendrix.bans.*", "fendrix.hosts.*", "fendrix.ops.>"};
    cfg.Name = "FENDRIX_BANS";
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 3;
    jsStreamInfo* info = nullptr;
    const natsStatus s = js_AddStream(&info, js_, &cfg, nullptr, nullptr);
    jsStreamInfo_Destroy(info);
    return s == NATS_OK;
  }

 private:
  natsOptions* options_ = nullptr;
  natsConnection* connection_ = nullptr;
  jsCtx* js_ = nullptr;
};

// The servers send again what was not acknowledged within the ack wait,
// while new messages flow, and the connection drops and comes back midway:
// every ban arrives all the same.
TEST_F(FleetLink, NoBanIsLostToRedeliveriesOrAReconnect) {
  host a, b;
  b.slow_ms = 700;  // past the ack wait of 500 ms for each batch
  auto la = start("a", a);
  auto lb = start("b", b, 500);
  ASSERT_TRUE(within(wait, [&] { return b.said_count("fleet: connected") == 1; }));
  const int total = 3000;
  for (int i = 0; i < total / 2; ++i)
    la->publish(
        ban("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 0, 600, "a"));
  ASSERT_TRUE(within(wait, [&] { return b.applied_count() > 300; }));
  server.stop();
  ASSERT_TRUE(server.start());
  for (int i = total / 2; i < total; ++i)
    la->publish(
        ban("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 0, 600, "a"));
  b.slow_ms = 20;
  const bool all = within(std::chrono::seconds(40), [&] {
    return b.applied_ips().size() == static_cast<std::size_t>(total);
  });
  EXPECT_TRUE(all) << b.applied_ips().size() << " of " << total << " arrived; "
                   << ::testing::PrintToString(b.copy(b.said));
}

// 10^5 bans made while the host cannot reach the server are all stored once
// it can: the queue holds them, and what left it goes again until the stream
// has acknowledged it. The stream is read back whole.
TEST_F(FleetLink, NothingIsLostWhileTheServerIsAway) {
  host a;
  auto la = start("a", a);
  ASSERT_TRUE(within(wait, [&] { return a.said_count("fleet: connected") == 1; }));
  server.stop();
#if defined(__SANITIZE_THREAD__)
  // libnats 3.4 locks a freed mutex now and then under this volume, which
  // tsan reports from inside libnats; fewer bans keep the rest of the check.
  const int total = 20000;
#else
  const int total = 100000;  // past the 65536 that 0.3.0's queue kept
#endif
  for (int i = 0; i < total; ++i)
    la->publish(ban(address(i), 0, 600, "a"));
  ASSERT_TRUE(within(wait, [&] { return a.said_count("unreachable") == 1; }));
  ASSERT_TRUE(server.start());
  const bool stored = within(std::chrono::seconds(60), [&] {
    return la->counters().published >= static_cast<std::uint64_t>(total);
  });
  EXPECT_TRUE(stored) << la->counters().published << " of " << total << " stored, "
                      << la->counters().dropped << " dropped";
  EXPECT_EQ(la->counters().dropped, 0u);
  client c(server.url());
  std::set<std::string> ips;
  std::string error;
  for (const std::string& m : c.stored("fendrix.bans.a")) {
    for (const std::string& line : split_lines(m, error).value_or(std::vector<std::string>{}))
      ips.insert(decode(line, 64, error).value_or(ban_message{}).ip);
  }
  EXPECT_EQ(ips.size(), static_cast<std::size_t>(total));
}

// Bans go many to a message; a ban that does not hold brings its message
// again, 2 s later, then 4 s, and the others of it hold once more (harmless).
TEST_F(FleetLink, ManyBansAMessageAndABanToRetryComesAgain) {
  host a, b;
  b.failing = address(7);
  b.failures = 2;
  auto la = start("a", a);
  auto lb = start("b", b);
  const auto published = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i)
    la->publish(ban(address(i), 0, 600, "a"));
  ASSERT_TRUE(within(3 * wait / 2, [&] { return b.applied_ips().size() == 1000; }))
      << b.applied_ips().size() << " " << ::testing::PrintToString(b.copy(b.said));
  EXPECT_GE(std::chrono::steady_clock::now() - published, std::chrono::milliseconds(5500));
  EXPECT_EQ(b.said_count("did not hold; trying again"), 2u);
  client c(server.url());
  const std::vector<std::string> messages = c.stored("fendrix.bans.a");
  EXPECT_LE(messages.size(), 40u) << "not gathered into messages of many bans";
  std::size_t lines = 0;
  for (const std::string& m : messages)
    lines += static_cast<std::size_t>(std::count(m.begin(), m.end(), '\n')) + 1;
  EXPECT_EQ(lines, 1000u);
}

// For a fleet that still has 0.3.0 hosts: one ban a message, its one form.
TEST_F(FleetLink, OneBanAMessageWhenAskedTo) {
  host a, b;
  auto la = start("a", a, 30000, 5000, 1);
  auto lb = start("b", b);
  for (int i = 0; i < 300; ++i)
    la->publish(ban(address(i), 0, 600, "a"));
  ASSERT_TRUE(within(wait, [&] { return b.applied_ips().size() == 300; }));
  client c(server.url());
  const std::vector<std::string> messages = c.stored("fendrix.bans.a");
  ASSERT_EQ(messages.size(), 300u);
  std::string error;
  for (const std::string& m : messages)
    ASSERT_TRUE(decode(m, 64, error)) << m << ": " << error;
}

TEST_F(FleetLink, AStreamMadeAgainIsReadAgain) {
  host a, b;
  auto la = start("a", a);
  auto lb = start("b", b);
  la->publish(ban("192.0.2.1", 0, 600, "a"));
  ASSERT_TRUE(within(wait, [&] { return b.applied_count() == 1; }));
  client c(server.url());
  ASSERT_TRUE(c.remake_stream());
  la->publish(ban("192.0.2.2", 0, 600, "a"));
  EXPECT_TRUE(within(wait, [&] { return b.applied_count() == 2; }))
      << ::testing::PrintToString(b.copy(b.said));
  EXPECT_EQ(b.said_count("was made again"), 1u) << ::testing::PrintToString(b.copy(b.said));
}

TEST_F(FleetLink, LiftsOfTheOriginAndOfAnOperator) {
  host a, b;
  auto la = start("a", a);
  auto lb = start("b", b);
  la->publish(ban("192.0.2.1", 0, 600, "a"));
  la->lift("192.0.2.1");
  ASSERT_TRUE(within(wait, [&] { return b.copy(b.lifts).size() == 1; }));
  EXPECT_EQ(b.copy(b.lifts)[0], "192.0.2.1 a");
  EXPECT_EQ(b.applied_count(), 1u) << "the ban before its lift";
  client c(server.url());
  ASSERT_TRUE(c.publish("fendrix.ops.admin", "v=1 lift=* at=1766584000 origin=admin"));
  ASSERT_TRUE(within(wait, [&] { return b.copy(b.lifts).size() == 2; }));
  EXPECT_EQ(b.copy(b.lifts)[1], "* ");
  EXPECT_TRUE(within(wait, [&] { return a.copy(a.lifts) == std::vector<std::string>{"* "}; }))
      << "an operator's reaches all";
}

// A host that joins takes the bans that hold from the other hosts' lists,
// not from a replay of the stream: not the bans that ended or were lifted,
// nor one an operator lifted since, nor counted toward the per-minute cap;
// what came after the lists it reads from the stream.
TEST_F(FleetLink, AHostThatJoinsStartsFromTheLiveBans) {
  host a;
  a.keeps_list = true;
  snapshot_every_ms = 600000;  // a's list is written at its start and after its changes only
  auto la = start("a", a);
  snapshot_every_ms = 300;
  std::set<std::string> expected;
  for (int i = 0; i < 600; ++i) {
    la->publish(ban(address(i), 0, 3600, "a"));
    if (i % 3 == 0) la->lift(address(i));  // lifted: not in a's list
  }
  {
    const std::lock_guard<std::mutex> lock(a.mutex);
    for (int i = 0; i < 600; ++i) {
      if (i % 3 == 0) continue;
      a.own.push_back(ban(address(i), 0, 3600, "a"));
      expected.insert(address(i));
    }
    a.own.push_back(ban("192.0.2.200", 7200, 3600, "a"));  // ended an hour ago
  }
  client c(server.url());
  ASSERT_TRUE(within(wait, [&] { return la->counters().published == 800; }));
  // The operator lifts one of the live bans.
  ASSERT_TRUE(c.publish("fendrix.ops.admin", "v=1 lift=" + address(1) + " at=1 origin=admin"));
  expected.erase(address(1));
  const uint64_t published = c.last_seq();
  // Written again since the last of those messages (the operator's lift changed it).
  ASSERT_TRUE(within(wait, [&] {
    std::string error;
    const std::vector<std::string> heads = c.stored("fendrix.live.a.head");
    const auto head = heads.empty() ? std::nullopt : decode_snapshot_head(heads.back(), error);
    return head && head->seq >= published;
  }));
  // After the list, as a's and left out of it (a's link did not send it, so
  // its list is not written again): b reads it from the stream.
  ASSERT_TRUE(c.publish("fendrix.bans.a", encode(ban("192.0.2.1", 0, 600, "a"))));
  expected.insert("192.0.2.1");

  host b;
  auto lb = start("b", b, 30000, 50);
  ASSERT_TRUE(within(wait, [&] { return b.applied_ips() == expected; }))
      << ::testing::PrintToString(b.applied_ips()) << " against "
      << ::testing::PrintToString(expected) << ::testing::PrintToString(b.copy(b.said));
  std::this_thread::sleep_for(second);
  EXPECT_EQ(b.applied_count(), expected.size()) << "the stream was read from its start";
  EXPECT_EQ(b.copy(b.lifts), std::vector<std::string>{}) << "lifts of the past replayed";
  EXPECT_EQ(b.said_count("fleet: joined from 1 host's list of live bans (399 bans)"), 1u)
      << ::testing::PrintToString(b.copy(b.said));
  EXPECT_EQ(b.said_count("no whole list"), 0u);
}

// A host that keeps no list (0.3.0 publishes one ban a message and nothing
// else), or whose list is being written (a part newer than its head, one
// missing), makes a joining host read the stream from its start, and say so.
TEST_F(FleetLink, AHostWithoutAListIsReadFromTheStart) {
  host a;
  a.keeps_list = true;
  auto la = start("a", a);
  client c(server.url());
  ASSERT_TRUE(within(wait, [&] { return !c.stored("fendrix.live.a.head").empty(); }));
  ASSERT_TRUE(c.publish("fendrix.bans.old", encode(ban("192.0.2.9", 0, 600, "old"))));
  ASSERT_TRUE(c.publish("fendrix.bans.half", encode(ban("192.0.2.10", 0, 600, "half"))));
  ASSERT_TRUE(c.publish("fendrix.live.half.0", encode(ban("192.0.2.11", 0, 600, "half"))));
  ASSERT_TRUE(c.publish("fendrix.live.half.head", "v=1 snapshot=half seq=9 parts=2"));
  ASSERT_TRUE(c.publish("fendrix.bans.torn", encode(ban("192.0.2.12", 0, 600, "torn"))));
  ASSERT_TRUE(c.publish("fendrix.live.torn.head", "v=1 snapshot=torn seq=9 parts=1"));
  ASSERT_TRUE(c.publish("fendrix.live.torn.0", encode(ban("192.0.2.13", 0, 600, "torn"))));
  host b;
  auto lb = start("b", b);
  const std::set<std::string> expected{"192.0.2.9", "192.0.2.10", "192.0.2.12"};
  ASSERT_TRUE(within(wait, [&] { return b.applied_ips() == expected; }))
      << ::testing::PrintToString(b.applied_ips()) << ::testing::PrintToString(b.copy(b.said));
  EXPECT_EQ(b.said_count("fleet: no whole list of live bans from half, old, torn"), 1u)
      << ::testing::PrintToString(b.copy(b.said));
  EXPECT_EQ(b.said_count("reading the stream past sequence 0 of"), 1u);
}

TEST_F(FleetLink, NoFleetBanOfAServerOrAMember) {
  host a, b;
  auto la = start("a", a);
  auto lb = start("b", b);
  la->publish(ban("127.0.0.1", 0, 600, "a"));       // the server's address
  la->publish(ban("198.51.100.250", 0, 600, "a"));  // what every host here announces
  la->publish(ban("192.0.2.3", 0, 600, "a"));
  ASSERT_TRUE(within(wait, [&] { return b.applied_count() == 1; }));
  ASSERT_TRUE(within(wait, [&] { return b.copy(b.refusals).size() == 2; }));
  EXPECT_EQ(b.copy(b.refusals), (std::vector<std::string>{"127.0.0.1 a fleet-server",
                                                          "198.51.100.250 a fleet-member"}));
  EXPECT_NE(la->special("127.0.0.1"), "");
  EXPECT_EQ(la->special("192.0.2.3"), "");
}

TEST_F(FleetLink, ASecondHostWithTheSameIdIsRefused) {
  host a, twin;
  auto la = start("a", a);
  ASSERT_TRUE(within(wait, [&] { return a.said_count("fleet: connected") == 1; }));
  auto lt = start("a", twin);
  EXPECT_TRUE(within(wait, [&] { return twin.said_count("give this host an id of its own") == 1; }))
      << ::testing::PrintToString(twin.copy(twin.said));
}

// A server that takes the connection and never says a word holds neither
// the start nor the stop.
TEST(FleetLinkSilent, ASilentServerDelaysNothing) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  host h;
  settings s;
  s.urls = {"nats://127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
  s.id = "a";
  std::string error;
  for (int wait_ms : {0, 3000}) {
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<link> l = link::start(s, h.make(), error);
    ASSERT_TRUE(l) << error;
    l->publish(ban_message{"192.0.2.1", time(nullptr), 60, "a", "manual"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    const auto stopping = std::chrono::steady_clock::now();
    l.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
  }
  close(fd);
}

TEST_F(FleetLink, RefusesBadSettings) {
  host h;
  const struct {
    std::string id, url, ca, error;
  } cases[] = {
      {"a.b", server.url(), "", "fleet id 'a.b'"},
      {"a", "", "", "no fleet server URL"},
      {"a", server.url(), "/nonexistent/ca.pem", "/nonexistent/ca.pem: cannot be read"},
  };
  for (const auto& c : cases) {
    settings s;
    s.id = c.id;
    // An empty url in the table leaves the list itself empty, rather than holding one empty
    // string.
    if (!c.url.empty()) s.urls = {c.url};
    s.tls_ca = c.ca;
    std::string error;
    EXPECT_FALSE(link::start(s, h.make(), error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace velkor::fleet
