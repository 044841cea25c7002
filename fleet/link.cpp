#include "link.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <nats/nats.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "outbox.h"
#include "receiver.h"

namespace velkor::fleet {
namespace {

const char* const stream_name = "FENDRIX_BANS";
const char* const stream_subjects[] = {"fendrix.bans.*", "fendrix.hosts.*", "fendrix.ops.>"};
const char* const read_subject = "fendrix.>";
// The hosts' lists of live bans (message.h): the last message of a subject only.
const char* const live_stream = "FENDRIX_LIVE";
const char* const live_subject = "fendrix.live.*.*";
const std::string live_prefix = "fendrix.live.";
// An unchanged list is written whole again this often, in case the stream
// lost its parts; a list that could not be written is tried again soon.
constexpr auto parts_again_every = std::chrono::hours(6);
constexpr auto snapshot_retry = std::chrono::seconds(30);
constexpr int64_t ns_per_second = 1000000000;
constexpr auto retry_wait = std::chrono::milliseconds(500);
// A ban that did not hold comes again after this (libnats takes milliseconds),
// twice as long at each try, at most retry_most_ms: a firewall that keeps
// failing is tried, and said, a few times an hour.
constexpr int64_t retry_delay_ms = 2000;
constexpr int64_t retry_most_ms = 5 * 60 * 1000;
constexpr std::size_t publish_batch = 256;  // messages read at once
constexpr std::size_t apply_most = 8192;    // bans read before they are applied
constexpr std::size_t in_flight = 64;       // messages gathered for one round of sends
// A line of the ban form is at most 229 bytes (an IPv6 network, 13-digit
// times, ids and reasons of 64): a full batch keeps within the message bound.
static_assert(max_batch_bans * 230 <= max_batch_size, "a batch of bans may be too long");
// How often the reader asks whether its consumer still exists, and the
// servers' idle heartbeat: a vanished consumer or a dead connection is
// noticed within a few seconds.
constexpr auto check_every = std::chrono::seconds(2);
constexpr int64_t heartbeat_ns = 2 * ns_per_second;
// How often the servers' and this host's addresses are looked up again, and
// the longest time between two announcements of the same addresses (the
// stream keeps them for max_duration).
constexpr auto look_up_every = std::chrono::seconds(60);
constexpr auto announce_every = std::chrono::hours(6);
// The stream sequences acknowledged lately: their redeliveries are skipped.
constexpr std::size_t recent_kept = 1 << 17;

std::string status_text(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = natsStatus_GetText(s);
  if (last != nullptr && *last != '\0' && text != last) text += ": " + std::string(last);
  return text;
}

// Owns one libnats object and destroys it with its own function.
template <typename T, void (*destroy)(T*)>
struct owned {
  T* p = nullptr;
  owned() = default;
  owned(const owned&) = delete;
  owned& operator=(const owned&) = delete;
  ~owned() {
    if (p != nullptr) destroy(p);
  }
};

using message_ptr = std::unique_ptr<natsMsg, void (*)(natsMsg*)>;

bool readable(const std::string& path) {
  return path.empty() || access(path.c_str(), R_OK) == 0;
}

// The host part of a nats:// or tls:// URL ("user:pass@host:port").
std::string url_host(const std::string& url) {
  std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  rest = rest.substr(rest.rfind('@') == std::string::npos ? 0 : rest.rfind('@') + 1);
  if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, std::min(rest.find(':'), rest.find('/')));
}

std::string address_text(const sockaddr* a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  } else if (a->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  }
  return canonical_target(text, 128).value_or("");
}

// Every address `hosts` resolve to.
std::set<std::string> resolve(const std::vector<std::string>& hosts) {
  std::set<std::string> found;
  for (const std::string& host : hosts) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) continue;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
      const std::string text = address_text(a->ai_addr);
      if (!text.empty()) found.insert(text);
    }
    freeaddrinfo(list);
  }
  return found;
}

// This host's own addresses, loopback and link-local left out; at most
// max_announced of them.
std::vector<std::string> own_addresses() {
  std::set<std::string> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const std::string text = address_text(i->ifa_addr);
    if (text.empty() || text.rfind("127.", 0) == 0 || text == "::1" ||
        text.rfind("fe80:", 0) == 0 || text.rfind("169.254.", 0) == 0) {
      continue;
    }
    found.insert(text);
  }
  freeifaddrs(list);
  std::vector<std::string> addresses(found.begin(), found.end());
  if (addresses.size() > max_announced) addresses.resize(max_announced);
  return addresses;
}

}  // namespace

// What libnats's callbacks reach. libnats calls them on a thread of its own,
// queued, so one may run after the link is gone; this outlives the link and
// is freed by the connection's last callback, the closed one.
struct callback_state {
  // Lock order: mutex, then the link's hook_mutex and say_mutex.
  std::mutex mutex;
  link::impl* owner = nullptr;           // guarded by mutex; null once the link is going
  std::atomic<bool> reconnected{false};  // since the reader last made its consumer
};

struct link::impl {
  settings config;
  hooks on;
  outbox queue;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> published{0}, applied{0}, refused{0};
  std::array<std::atomic<std::uint64_t>, refusal_kinds> refused_by{};
  callback_state* callbacks = new callback_state;  // freed as said above it

  // Lock order: hook_mutex, then say_mutex, then judge_mutex; the link's
  // threads hold none of them while they wait on the network.
  std::mutex hook_mutex;
  bool hooks_open = true;  // guarded by hook_mutex: false once the link is going
  std::mutex say_mutex;
  int reachable = -1;  // guarded by say_mutex: -1 not known yet, 0 no, 1 yes
  mutable std::mutex judge_mutex;
  receiver judge;  // guarded by judge_mutex

  // The threads still running, for a stop bounded in time.
  std::mutex threads_mutex;
  std::condition_variable threads_done;
  int threads_running = 0;  // guarded by threads_mutex

  owned<natsOptions, natsOptions_Destroy> options;
  // Made by the reader before `linked` is set; read by the publisher after.
  owned<natsConnection, natsConnection_Destroy> connection;
  owned<jsCtx, jsCtx_Destroy> js;
  std::atomic<bool> linked{false};

  impl(const settings& s, hooks h)
      : config(s),
        on(std::move(h)),
        queue(s.queue_size),
        judge(receiver_limits{s.id, s.max_duration, s.max_per_minute, s.min_ipv6_prefix, 300,
                              s.max_active, s.min_origins}) {
    callbacks->owner = this;
  }

  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  // A connection that was never made calls nothing back; one that was calls
  // on_closed last once it is closed, which frees `callbacks`.
  ~impl() {
    {
      const std::lock_guard<std::mutex> lock(callbacks->mutex);
      callbacks->owner = nullptr;
    }
    if (connection.p == nullptr) {
      delete callbacks;
    } else {
      natsConnection_Close(connection.p);
    }
  }

  // Stops every hook: none is running once this returns, none runs after.
  void close_hooks() {
    {
      const std::lock_guard<std::mutex> lock(callbacks->mutex);
      callbacks->owner = nullptr;
    }
    const std::lock_guard<std::mutex> lock(hook_mutex);
    hooks_open = false;
  }

  void say(const std::string& line) {
    const std::lock_guard<std::mutex> hook(hook_mutex);
    if (!hooks_open) return;
    const std::lock_guard<std::mutex> lock(say_mutex);
    on.say(line);
  }

  void refuse(const std::string& ip, const std::string& origin, refusal why) {
    ++refused;
    ++refused_by[static_cast<std::size_t>(why)];
    const std::lock_guard<std::mutex> hook(hook_mutex);
    if (!hooks_open) return;
    const std::lock_guard<std::mutex> lock(say_mutex);
    on.refuse(ip, origin, refusal_name(why));
  }

  // Says a change of reachability once; repeats of the same state say nothing.
  void reach(bool up, const std::string& why) {
    const std::lock_guard<std::mutex> hook(hook_mutex);
    if (!hooks_open) return;
    const std::lock_guard<std::mutex> lock(say_mutex);
    const int state = up ? 1 : 0;
    if (reachable == state) return;
    const bool first = reachable == -1;
    reachable = state;
    if (up) {
      on.say(first ? "fleet: connected" : "fleet: reachable again");
    } else {
      on.say("fleet: unreachable (" + why + "); local bans go on and are sent once it is back");
    }
  }

  static void on_disconnected(natsConnection*, void* closure) {
    callback_state* state = static_cast<callback_state*>(closure);
    const std::lock_guard<std::mutex> lock(state->mutex);
    if (state->owner != nullptr && !state->owner->stopping) {
      state->owner->reach(false, "connection lost");
    }
  }

  static void on_reconnected(natsConnection*, void* closure) {
    static_cast<callback_state*>(closure)->reconnected = true;
  }

  static void on_closed(natsConnection*, void* closure) {
    delete static_cast<callback_state*>(closure);
  }

  bool up() {
    const std::lock_guard<std::mutex> lock(say_mutex);
    return reachable == 1;
  }

  // A connection is not yet a fleet: the stream must answer too, which takes
  // JetStream a few seconds after a server's restart.
  void probe() {
    if (up() || natsConnection_Status(connection.p) != NATS_CONN_STATUS_CONNECTED) return;
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = 1000;
    jsStreamInfo* info = nullptr;
    if (js_GetStreamInfo(&info, js.p, stream_name, &o, nullptr) == NATS_OK) reach(true, "");
    jsStreamInfo_Destroy(info);
  }

  std::string configure() {
    natsStatus s = natsOptions_Create(&options.p);
    std::vector<const char*> urls;
    for (const std::string& url : config.urls)
      urls.push_back(url.c_str());
    const std::string inbox = "_INBOX_" + config.id;
    if (s == NATS_OK)
      s = natsOptions_SetServers(options.p, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetName(options.p, ("fendrix " + config.id).c_str());
    // A custom inbox lets the servers' permissions give each host its own replies only.
    if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(options.p, inbox.c_str());
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options.p, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(options.p, 250);
    if (s == NATS_OK) s = natsOptions_SetReconnectJitter(options.p, 100, 250);
    // A partition shows as missing pongs: found within about three seconds.
    if (s == NATS_OK) s = natsOptions_SetPingInterval(options.p, 1000);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options.p, 2);
    if (s == NATS_OK) s = natsOptions_SetTimeout(options.p, 2000);
    // Nothing is written while disconnected: the outbox keeps what must be resent.
    if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(options.p, 1);
    if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(options.p, true, nullptr, nullptr);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options.p, on_disconnected, callbacks);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options.p, on_reconnected, callbacks);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(options.p, on_closed, callbacks);
    if (s == NATS_OK && !config.tls_ca.empty()) {
      s = natsOptions_LoadCATrustedCertificates(options.p, config.tls_ca.c_str());
      if (s == NATS_OK) s = natsOptions_SetSecure(options.p, true);
    }
    if (s == NATS_OK && !config.tls_cert.empty()) {
      s = natsOptions_LoadCertificatesChain(options.p, config.tls_cert.c_str(),
                                            config.tls_key.c_str());
    }
    if (s == NATS_OK && !config.creds.empty()) {
      s = natsOptions_SetUserCredentialsFromFiles(options.p, config.creds.c_str(), nullptr);
    }
    return s == NATS_OK ? "" : status_text(s);
  }

  // Calls `f` unless the link is going; false when it did not.
  template <typename F>
  bool hook(F f) {
    const std::lock_guard<std::mutex> lock(hook_mutex);
    if (!hooks_open) return false;
    f();
    return true;
  }

  // Sleeps about `wait`, waking early when the link is going.
  void pause(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!stopping && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // With retries on, libnats returns at once when no server answers and
  // keeps trying in the background.
  std::string connect() {
    natsStatus s = natsConnection_Connect(&connection.p, options.p);
    if (s == NATS_NOT_YET_CONNECTED) {
      reach(false, "no server answers yet");
      s = NATS_OK;
    }
    if (s == NATS_OK) s = natsConnection_JetStream(&js.p, connection.p, nullptr);
    return s == NATS_OK ? "" : status_text(s);
  }

  // The servers' addresses, configured and discovered, which no fleet ban
  // may name.
  void look_up_servers() {
    std::vector<std::string> hosts;
    for (const std::string& url : config.urls)
      hosts.push_back(url_host(url));
    char** servers = nullptr;
    int count = 0;
    if (natsConnection_GetServers(connection.p, &servers, &count) == NATS_OK) {
      for (int i = 0; i < count; ++i) {
        hosts.push_back(url_host(servers[i]));
        free(servers[i]);
      }
      free(servers);
    }
    std::set<std::string> found = resolve(hosts);
    const std::lock_guard<std::mutex> lock(judge_mutex);
    judge.set_servers(std::move(found));
  }

  // Makes the stream of `cfg`: three replicas in a cluster, one on a single
  // server. True when it was made, exists (`existed` set), or perhaps is not
  // ours to make (a subscription says whether it exists).
  bool add_stream(jsStreamConfig& cfg, bool& existed) {
    existed = false;
    for (int64_t replicas : {3, 1}) {
      cfg.Replicas = replicas;
      jsErrCode code = static_cast<jsErrCode>(0);
      jsStreamInfo* info = nullptr;
      // Three replicas on fewer live servers wait for ever: one is tried soon.
      jsOptions jo;
      jsOptions_Init(&jo);
      jo.Wait = 2000;
      const natsStatus s = js_AddStream(&info, js.p, &cfg, &jo, &code);
      jsStreamInfo_Destroy(info);
      if (s == NATS_OK) return true;
      if (code == JSStreamNameExistErr) {
        existed = true;
        return true;
      }
      if (code != JSStreamReplicasNotSupportedErr && code != JSInsufficientResourcesErr &&
          code != JSClusterNoPeersErr) {
        return s != NATS_TIMEOUT && s != NATS_CONNECTION_CLOSED && s != NATS_NO_RESPONDERS;
      }
    }
    return false;
  }

  // Makes the stream when it is missing. A stream that exists keeps its
  // configuration, but one made by an older release is given the subjects
  // of lifts and addresses.
  bool ensure_stream() {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {stream_subjects[0], stream_subjects[1], stream_subjects[2]};
    cfg.Name = stream_name;
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 3;
    cfg.Storage = js_FileStorage;
    cfg.MaxAge = static_cast<int64_t>(config.max_duration) * ns_per_second;
    cfg.Duplicates = 120 * ns_per_second;
    bool existed = false;
    if (!add_stream(cfg, existed)) return false;
    if (existed) widen_stream(subjects);
    return true;
  }

  bool live_made = false;  // watcher only
  bool ensure_live() {
    if (live_made) return true;
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {live_subject};
    cfg.Name = live_stream;
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    cfg.MaxAge = static_cast<int64_t>(config.max_duration) * ns_per_second;
    cfg.MaxMsgsPerSubject = 1;
    bool existed = false;
    live_made = add_stream(cfg, existed);
    return live_made;
  }

  bool widened = false;  // reader only: the stream's subjects were checked
  void widen_stream(const char** subjects) {
    if (widened) return;
    jsStreamInfo* info = nullptr;
    if (js_GetStreamInfo(&info, js.p, stream_name, nullptr, nullptr) != NATS_OK) return;
    widened = true;
    jsStreamConfig* c = info->Config;
    if (c->SubjectsLen < 3) {
      const char** had = c->Subjects;
      const int had_count = c->SubjectsLen;
      c->Subjects = subjects;
      c->SubjectsLen = 3;
      jsStreamInfo* updated = nullptr;
      const natsStatus s = js_UpdateStream(&updated, js.p, c, nullptr, nullptr);
      jsStreamInfo_Destroy(updated);
      c->Subjects = had;
      c->SubjectsLen = had_count;
      if (s != NATS_OK) {
        say("fleet: the stream " + std::string(stream_name) +
            " takes bans only; lifts and hosts' addresses are not shared until it also takes " +
            "fendrix.hosts.* and fendrix.ops.> (" + status_text(s) + ")");
      }
    }
    jsStreamInfo_Destroy(info);
  }

  // What the reader knows of its place in the stream.
  int64_t stream_created = 0;  // reader only: the stream's birth, 0 before the first bind
  // Every message up to it was acknowledged; the reader sets it at a bind,
  // the watcher as the servers tell it.
  std::atomic<uint64_t> ack_floor{0};
  std::atomic<bool> reading{false};        // the reader has its consumer
  std::atomic<bool> consumer_gone{false};  // the watcher found it gone
  std::unordered_set<uint64_t> recent;     // reader only: sequences acknowledged lately
  std::deque<uint64_t> recent_order;       // reader only: the same, oldest first

  enum class bound { reading, duplicate, failed };

  // Makes this host's consumer again from the servers' acknowledged floor,
  // so that what is not acknowledged comes at once, and reads it. At the
  // first bind a consumer read by another connection is another host with
  // this id.
  bound bind(owned<natsSubscription, natsSubscription_Destroy>& sub, bool first,
             std::string& error) {
    if (sub.p != nullptr) natsSubscription_Destroy(sub.p);  // the durable stays
    sub.p = nullptr;
    const std::string durable = "fendrix_" + config.id;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 2000;
    jsStreamInfo* si = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, js.p, stream_name, &jo, &code);
    if (s != NATS_OK) {
      error = status_text(s);
      return bound::failed;
    }
    const int64_t created = si->Created;
    const uint64_t last = si->State.LastSeq;
    jsStreamInfo_Destroy(si);
    jsConsumerInfo* ci = nullptr;
    s = js_GetConsumerInfo(&ci, js.p, stream_name, durable.c_str(), &jo, &code);
    uint64_t floor = created == stream_created ? ack_floor.load() : 0;
    const bool exists = s == NATS_OK;
    if (exists) {
      const bool in_use = ci->PushBound;
      floor = std::max(floor, static_cast<uint64_t>(ci->AckFloor.Stream));
      jsConsumerInfo_Destroy(ci);
      if (first && in_use) return bound::duplicate;
    } else if (code != JSConsumerNotFoundErr) {
      error = status_text(s);
      return bound::failed;
    }
    if (!exists && floor == 0 && stream_created == 0 && last > 0) {
      // A host that joins: the live bans first, then the stream past them.
      const std::optional<uint64_t> from = start_from_live(last, created, error);
      if (!from) return bound::failed;
      floor = *from;
    }
    if (stream_created != 0 && (created != stream_created || floor > last)) {
      say("fleet: the stream " + std::string(stream_name) +
          " was made again or lost its store; reading it from its start");
      floor = 0;
      recent.clear();
      recent_order.clear();
    }
    stream_created = created;
    ack_floor = floor;
    if (exists) js_DeleteConsumer(js.p, stream_name, durable.c_str(), &jo, nullptr);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream_name;
    so.Config.Durable = durable.c_str();
    so.Config.AckPolicy = js_AckExplicit;
    so.Config.AckWait = static_cast<int64_t>(config.ack_wait_ms) * 1000000;
    so.Config.DeliverPolicy = floor > 0 ? js_DeliverByStartSequence : js_DeliverAll;
    so.Config.OptStartSeq = floor > 0 ? floor + 1 : 0;
    so.Config.MaxAckPending = 20000;
    // A dead connection or a vanished consumer shows as missing heartbeats.
    so.Config.Heartbeat = heartbeat_ns;
    so.Config.FlowControl = true;
    // A push consumer: libnats 3.4's fetch of a pull consumer writes past its
    // array of messages when a request expires while messages are on their
    // way, which a burst makes likely.
    s = js_SubscribeSync(&sub.p, js.p, read_subject, nullptr, &so, &code);
    if (s == NATS_OK) return bound::reading;
    error = status_text(s);
    return bound::failed;
  }

  // True while this host's consumer exists; updates the acknowledged floor.
  bool consumer_there() {
    const std::string durable = "fendrix_" + config.id;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 2000;
    jsConsumerInfo* ci = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetConsumerInfo(&ci, js.p, stream_name, durable.c_str(), &jo, &code);
    if (s == NATS_OK) {
      const uint64_t floor = ci->AckFloor.Stream;
      jsConsumerInfo_Destroy(ci);
      uint64_t was = ack_floor;
      while (floor > was && !ack_floor.compare_exchange_weak(was, floor)) {
      }
      return true;
    }
    // Only an answer that it is gone counts: a timeout is the connection's.
    return code != JSConsumerNotFoundErr && code != JSStreamNotFoundErr;
  }

  void done_with(natsMsg* msg, uint64_t sequence) {
    natsMsg_Ack(msg, nullptr);
    if (sequence == 0 || !recent.insert(sequence).second) return;
    recent_order.push_back(sequence);
    if (recent_order.size() > recent_kept) {
      recent.erase(recent_order.front());
      recent_order.pop_front();
    }
  }

  // A message being judged, and what became of its bans so far.
  struct delivery {
    natsMsg* msg = nullptr;
    uint64_t sequence = 0;
    uint64_t delivered = 1;   // how often the servers sent it
    bool retry = false;       // a ban of it must come again
    bool unanswered = false;  // the link went before its bans were answered
  };

  // Bans waiting in a batch, each with the message it came in.
  struct waiting {
    std::vector<fleet_ban> bans;
    std::vector<std::size_t> of;       // the index in `deliveries` of each ban's message
    std::vector<delivery> deliveries;  // every message of the batch, in order
  };

  void apply_waiting(waiting& w) {
    if (w.bans.empty()) return;
    std::vector<ban_result> results;
    if (!hook([&] { results = on.apply(w.bans); })) {
      for (std::size_t d : w.of)
        w.deliveries[d].unanswered = true;
      results.assign(w.bans.size(), ban_result::retry);
    }
    for (std::size_t i = 0; i < w.bans.size(); ++i) {
      const ban_result r = i < results.size() ? results[i] : ban_result::retry;
      const ban_message& m = w.bans[i].message;
      if (r == ban_result::retry) {
        say("fleet: the ban of " + m.ip + " from " + m.origin + " did not hold; trying again");
        w.deliveries[w.of[i]].retry = true;
      } else if (r == ban_result::held) {
        ++applied;
      } else {
        refuse(m.ip, m.origin, refusal::did_not_hold);
      }
    }
    w.bans.clear();
    w.of.clear();
  }

  // Applies what waits, then acknowledges each message whose bans all hold
  // or were refused, and asks again for each that holds a ban to retry: its
  // redelivery applies again what held, which is harmless.
  void finish(waiting& w) {
    apply_waiting(w);
    for (const delivery& d : w.deliveries) {
      if (d.unanswered) continue;
      if (d.retry) {
        const uint64_t doublings = std::min<uint64_t>(d.delivered - 1, 8);
        const int64_t delay = std::min(retry_delay_ms << doublings, retry_most_ms);
        natsMsg_NakWithDelay(d.msg, delay, nullptr);
      } else {
        done_with(d.msg, d.sequence);
      }
    }
    w.deliveries.clear();
  }

  // The address of a ban line, "" when it has none.
  static std::string ip_field(const std::string& line) {
    const std::size_t at = line.find(" ip=");
    return at == std::string::npos ? "" : line.substr(at + 4, line.find(' ', at + 4) - (at + 4));
  }

  // Judges one message of the stream, each of its lines on its own: a ban
  // to apply joins `w`; a lift is applied after the bans before it.
  void judge_one(natsMsg* msg, waiting& w) {
    jsMsgMetaData* meta = nullptr;
    uint64_t sequence = 0, delivered = 1;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
      sequence = meta->Sequence.Stream;
      delivered = std::max<uint64_t>(meta->NumDelivered, 1);
    }
    jsMsgMetaData_Destroy(meta);
    // A redelivery of what was done already (its acknowledgement was lost).
    if (sequence != 0 && recent.count(sequence) != 0) {
      natsMsg_Ack(msg, nullptr);
      return;
    }
    const char* data = natsMsg_GetData(msg);
    const std::string text(data == nullptr ? "" : data,
                           static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    const std::string subject = natsMsg_GetSubject(msg);
    std::vector<bool> local;
    if (config.min_origins > 1) {
      // The addresses before judging: what this host knows of one counts as one origin.
      std::string error;
      for (const std::string& line :
           split_lines(text, error).value_or(std::vector<std::string>{})) {
        bool known = false;
        hook([&] { known = on.local_evidence(ip_field(line)); });
        local.push_back(known);
      }
    }
    std::vector<verdict> verdicts;
    {
      const std::lock_guard<std::mutex> lock(judge_mutex);
      verdicts = judge.judge_message(subject, text, on.now(), local);
    }
    w.deliveries.push_back({msg, sequence, delivered});
    const std::size_t here = w.deliveries.size() - 1;
    for (const verdict& v : verdicts)
      take(v, subject, here, w);
  }

  // Does what one verdict says, for the message at `here` in `w`.
  void take(const verdict& v, const std::string& subject, std::size_t here, waiting& w) {
    switch (v.what) {
      case verdict::apply: {
        bool white = false;
        hook([&] { white = on.white_listed(v.message.ip); });
        if (!white) {
          w.bans.push_back({v.message, v.remaining});
          w.of.push_back(here);
          return;
        }
        refuse(v.message.ip, v.message.origin, refusal::white_listed);
        say("fleet: refused the ban of " + v.message.ip + " from " + v.message.origin +
            ": white-listed here");
        break;
      }
      case verdict::lift:
        if (v.lift_origin.empty()) {
          const std::lock_guard<std::mutex> lock(judge_mutex);
          operator_lifts.emplace_back(v.lifted.target, on.now());
          list_changed = true;
        }
        apply_waiting(w);
        hook([&] { on.lift(v.lifted.target, v.lift_origin); });
        say("fleet: lifted " + v.lifted.target + " for " + v.lifted.origin +
            (v.lift_origin.empty() ? " (operator)" : ""));
        break;
      case verdict::capped:
        refuse(v.message.ip, v.message.origin, v.why);
        if (v.say_capped) say("fleet: refused: " + v.reason);
        break;
      case verdict::refused:
        refuse(v.message.ip,
               v.message.origin.empty() ? subject.substr(subject.rfind('.') + 1) : v.message.origin,
               v.why);
        say("fleet: refused: " + v.reason);
        break;
      case verdict::own:
      case verdict::expired:
      case verdict::pending:
      case verdict::announce:
        break;
    }
  }

  enum class read_end { done, no_stream, failed };

  // Reads `filter` of `stream` through a consumer of this host's own made
  // for it (and deleted after), from the start or, with `last_each`, the
  // last message of each subject, until none is left, calling `each` with
  // every message's subject, text and metadata.
  read_end read_through(
      const char* stream, const char* filter, bool last_each,
      const std::function<void(const std::string&, const std::string&, const jsMsgMetaData&)>& each,
      std::string& error) {
    const std::string name = "fendrix_start_" + config.id;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 2000;
    // One left by a start that did not end would read from its own place.
    js_DeleteConsumer(js.p, stream, name.c_str(), &jo, nullptr);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream;
    so.Config.Durable = name.c_str();
    so.Config.AckPolicy = js_AckNone;
    so.Config.DeliverPolicy = last_each ? js_DeliverLastPerSubject : js_DeliverAll;
    so.Config.Heartbeat = heartbeat_ns;
    so.Config.FlowControl = true;
    read_end end = read_end::failed;
    {
      // The subscription goes before its consumer.
      owned<natsSubscription, natsSubscription_Destroy> sub;
      jsErrCode code = static_cast<jsErrCode>(0);
      const natsStatus s = js_SubscribeSync(&sub.p, js.p, filter, nullptr, &so, &code);
      if (s != NATS_OK) {
        error = std::string(stream) + ": " + status_text(s);
        if (code == JSStreamNotFoundErr) end = read_end::no_stream;
      } else {
        end = drain(sub.p, stream, name, each, error);
      }
    }
    js_DeleteConsumer(js.p, stream, name.c_str(), &jo, nullptr);
    return end;
  }

  read_end drain(
      natsSubscription* sub, const char* stream, const std::string& name,
      const std::function<void(const std::string&, const std::string&, const jsMsgMetaData&)>& each,
      std::string& error) {
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 2000;
    jsConsumerInfo* ci = nullptr;
    const natsStatus asked = js_GetConsumerInfo(&ci, js.p, stream, name.c_str(), &jo, nullptr);
    if (asked != NATS_OK) {
      error = std::string(stream) + ": " + status_text(asked);
      return read_end::failed;
    }
    const bool empty = ci->NumPending == 0 && ci->Delivered.Consumer == 0;
    jsConsumerInfo_Destroy(ci);
    if (empty) return read_end::done;
    while (!stopping) {
      natsMsg* next = nullptr;
      const natsStatus s = natsSubscription_NextMsg(&next, sub, 5000);
      if (s != NATS_OK) {
        error = std::string(stream) + ": " + status_text(s);
        return read_end::failed;
      }
      const message_ptr msg(next, natsMsg_Destroy);
      jsMsgMetaData* meta = nullptr;
      if (natsMsg_GetMetaData(&meta, next) != NATS_OK) continue;
      const char* data = natsMsg_GetData(next);
      each(natsMsg_GetSubject(next),
           std::string(data == nullptr ? "" : data,
                       static_cast<std::size_t>(natsMsg_GetDataLength(next))),
           *meta);
      const bool last = meta->NumPending == 0;
      jsMsgMetaData_Destroy(meta);
      if (last) return read_end::done;
    }
    error = "the link is going";
    return read_end::failed;
  }

  // The hosts that published bans on the stream, this one left out.
  bool publishers(std::set<std::string>& ids, std::string& error) {
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 2000;
    jo.Stream.Info.SubjectsFilter = stream_subjects[0];
    jsStreamInfo* si = nullptr;
    const natsStatus s = js_GetStreamInfo(&si, js.p, stream_name, &jo, nullptr);
    if (s != NATS_OK) {
      error = status_text(s);
      return false;
    }
    const std::string prefix = subject_of("");
    if (si->State.Subjects != nullptr) {
      for (int i = 0; i < si->State.Subjects->Count; ++i) {
        const std::string subject = si->State.Subjects->List[i].Subject;
        const std::string id = subject.substr(std::min(prefix.size(), subject.size()));
        if (valid_host_id(id) && id != config.id) ids.insert(id);
      }
    }
    jsStreamInfo_Destroy(si);
    return true;
  }

  // One host's list of live bans as read: its head and parts, each with its
  // sequence in FENDRIX_LIVE.
  struct live_list {
    std::string head;
    uint64_t head_seq = 0;
    int64_t head_time = 0;  // when it was stored, ns since the epoch
    std::map<std::size_t, std::pair<std::string, uint64_t>> parts;
  };

  // The parts of a list that are read: past its cap of active bans a host's
  // bans are refused here anyway.
  std::size_t parts_read() const { return config.max_active / max_batch_bans + 1; }

  // Reads every other host's list of live bans. A list's parts count when
  // each was stored before its head: one written since belongs to a list
  // being written now.
  read_end read_lists(std::map<std::string, live_list>& lists, std::string& error) {
    const std::size_t parts_most = parts_read();
    return read_through(
        live_stream, live_subject, true,
        [&](const std::string& subject, const std::string& text, const jsMsgMetaData& meta) {
          const std::string rest = subject.substr(live_prefix.size());
          const std::string id = rest.substr(0, rest.find('.'));
          const std::string key = rest.substr(std::min(rest.size(), id.size() + 1));
          if (!valid_host_id(id) || id == config.id) return;
          live_list& l = lists[id];
          if (key == "head") {
            l.head = text;
            l.head_seq = meta.Sequence.Stream;
            l.head_time = meta.Timestamp;
            return;
          }
          std::size_t n = 0;
          const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
          if (ec == std::errc() && end == key.data() + key.size() && n < parts_most) {
            l.parts[n] = {text, meta.Sequence.Stream};
          }
        },
        error);
  }

  // The head of `l` when the parts read of the list are whole; nothing when
  // they are not.
  std::optional<snapshot_head> whole(const std::string& id, const live_list& l) const {
    std::string error;
    std::optional<snapshot_head> h = decode_snapshot_head(l.head, error);
    if (!h || h->id != id) return std::nullopt;
    for (std::size_t n = 0; n < std::min(h->parts, parts_read()); ++n) {
      const auto part = l.parts.find(n);
      if (part == l.parts.end() || part->second.second > l.head_seq) return std::nullopt;
    }
    return h;
  }

  // For a host that joins: takes the members' addresses and every host's
  // list of live bans, applies the bans that hold, and answers the sequence
  // after which the stream holds what the lists do not: the oldest list's, or 0 while a host that
  // published keeps none (a list older than the stream, made `created`, names a sequence of another
  // stream). Nothing when a read failed or a ban did not hold: all of it is
  // done again.
  std::optional<uint64_t> start_from_live(uint64_t last, int64_t created, std::string& error) {
    std::set<std::string> ids;
    if (!publishers(ids, error)) return std::nullopt;
    const time_t now = on.now();
    waiting w;
    w.deliveries.push_back({});
    const auto judged = [&](const std::string& subject, const std::string& text) {
      const std::lock_guard<std::mutex> lock(judge_mutex);
      return judge.judge(subject, text, now);
    };
    if (read_through(
            stream_name, stream_subjects[1], true,
            [&](const std::string& subject, const std::string& text, const jsMsgMetaData&) {
              take(judged(subject, text), subject, 0, w);
            },
            error) != read_end::done) {
      return std::nullopt;
    }
    std::map<std::string, live_list> lists;
    const read_end read = read_lists(lists, error);
    if (read == read_end::failed) return std::nullopt;
    std::map<std::string, uint64_t> floors;
    for (const std::string& id : ids)
      floors[id] = 0;
    std::set<std::string> listed;
    std::size_t bans = 0;
    for (const auto& [id, l] : lists) {
      const std::optional<snapshot_head> head = whole(id, l);
      if (!head) continue;
      if (l.head_time >= created) {
        listed.insert(id);
        floors[id] = std::min(head->seq, last);
      }
      if (head->parts > parts_read()) {
        say("fleet: took the first " + std::to_string(parts_read() * max_batch_bans) + " of " + id +
            "'s live bans: past its cap of active bans here");
      }
      for (std::size_t n = 0; n < std::min(head->parts, parts_read()); ++n) {
        std::vector<verdict> verdicts;
        {
          const std::lock_guard<std::mutex> lock(judge_mutex);
          verdicts = judge.judge_snapshot(id, l.parts.at(n).first, now);
        }
        for (const verdict& v : verdicts) {
          bans += v.what == verdict::apply;
          take(v, subject_of(id), 0, w);
        }
        if (w.bans.size() >= apply_most) apply_waiting(w);
      }
    }
    apply_waiting(w);
    if (w.deliveries[0].retry || w.deliveries[0].unanswered) {
      error = "a ban of the hosts' lists of live bans did not hold";
      return std::nullopt;
    }
    std::string without;
    uint64_t from = last;
    for (const auto& [id, floor] : floors) {
      from = std::min(from, floor);
      if (listed.count(id) == 0) without += (without.empty() ? "" : ", ") + id;
    }
    if (!without.empty()) {
      say("fleet: no whole list of live bans from " + without +
          " (a host of 0.3.0, one that may not publish on fendrix.live.<id>.*, or a list " +
          "being written); reading the stream from its start");
    }
    const std::size_t n = listed.size();
    say("fleet: joined from " + std::to_string(n) + (n == 1 ? " host's list" : " hosts' lists") +
        " of live bans (" + std::to_string(bans) + " bans); reading the stream past " +
        "sequence " + std::to_string(from) + " of " + std::to_string(last));
    return from;
  }

  void read_loop() {
    const std::string error = connect();
    if (!error.empty()) {
      say("fleet: cannot connect: " + error);
      return;
    }
    look_up_servers();
    linked = true;
    owned<natsSubscription, natsSubscription_Destroy> sub;
    std::string said, why;
    bool first = true, said_duplicate = false, need_bind = true;
    while (!stopping) {
      const bool up_now = natsConnection_Status(connection.p) == NATS_CONN_STATUS_CONNECTED;
      if (need_bind && !up_now) {
        // No request can be answered: waiting in one would only hold a stop.
        pause(retry_wait / 5);
        continue;
      }
      if (need_bind) {
        reading = false;
        callbacks->reconnected = false;
        consumer_gone = false;
        std::string failed;
        const bound b = ensure_stream() ? bind(sub, first, failed) : bound::failed;
        if (b == bound::duplicate) {
          if (!said_duplicate) {
            say("fleet: refused: another host reads the stream as fleet id '" + config.id +
                "' (its consumer fendrix_" + config.id +
                " is in use); give this host an id of its own with --fleet-id and a " +
                "credential for it; reading nothing until then");
          }
          said_duplicate = true;
          pause(std::chrono::seconds(5));
          continue;
        }
        if (b == bound::failed) {
          if (failed.empty()) failed = "no stream";
          if (failed != said) say("fleet: cannot read the stream yet: " + failed);
          said = failed;
          pause(retry_wait);
          continue;
        }
        if (!first && !why.empty()) say("fleet: " + why + "; reading again from its floor");
        first = false;
        need_bind = false;
        said.clear();
        why.clear();
        reading = true;
        reach(true, "");
      }
      probe();
      const bool connected = natsConnection_Status(connection.p) == NATS_CONN_STATUS_CONNECTED;
      if (connected && callbacks->reconnected) {
        need_bind = true;
        continue;
      }
      if (consumer_gone) {
        why = "this host's consumer of the stream vanished";
        need_bind = true;
        continue;
      }
      // Waiting for one message returns as it arrives; a backlog comes in batches.
      std::vector<message_ptr> batch;
      natsMsg* first_message = nullptr;
      const natsStatus s = natsSubscription_NextMsg(&first_message, sub.p, 500);
      if (s == NATS_MISSED_HEARTBEAT || s == NATS_MISMATCH) {
        if (connected) {
          why = "the servers' heartbeats stopped";
          need_bind = true;
        }
        continue;
      }
      if (s != NATS_OK) {
        if (s != NATS_TIMEOUT) pause(retry_wait / 5);
        continue;
      }
      batch.emplace_back(first_message, natsMsg_Destroy);
      waiting w;
      judge_one(first_message, w);
      int queued = 0;
      natsSubscription_GetPending(sub.p, &queued, nullptr);
      // A backlog of batches of many bans each: at most apply_most bans at once.
      for (int i = 0; i < queued && batch.size() < publish_batch && w.bans.size() < apply_most;
           ++i) {
        natsMsg* next = nullptr;
        if (natsSubscription_NextMsg(&next, sub.p, 1) != NATS_OK) break;
        batch.emplace_back(next, natsMsg_Destroy);
        judge_one(next, w);
      }
      finish(w);
    }
  }

  // Asks now and then whether the reader's consumer still exists (deleted,
  // gone with its stream, or with a server's store), and looks the servers'
  // addresses up again: requests that may wait, kept off the reader.
  void watch_loop() {
    while (!stopping && !linked)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto next_look_up = std::chrono::steady_clock::now() + look_up_every;
    while (!stopping) {
      pause(std::chrono::duration_cast<std::chrono::milliseconds>(check_every));
      if (stopping) break;
      if (std::chrono::steady_clock::now() >= next_look_up) {
        look_up_servers();
        next_look_up = std::chrono::steady_clock::now() + look_up_every;
      }
      const bool connected = natsConnection_Status(connection.p) == NATS_CONN_STATUS_CONNECTED;
      if (connected && reading && !consumer_gone && !consumer_there()) consumer_gone = true;
      if (connected && reading) keep_snapshot();
    }
  }

  // This host's list of live bans, kept by the watcher.
  // The operators' lifts this host took, each with when, on its own clock:
  // its own bans that began before one stay here but are lifted on every
  // other host, so they leave its list. Guarded by judge_mutex.
  std::vector<std::pair<std::string, time_t>> operator_lifts;
  std::size_t kept_hash = 0, kept_parts = 0;
  std::chrono::steady_clock::time_point parts_at, written_at, retry_at, idle_until;
  int snapshot_failures = 0;  // writes failed in a row
  // This host banned or lifted since the list was last written, or took an
  // operator's lift: the list is written again soon, a long one less often
  // (0.1 s for each part: a part takes about a millisecond to store) so that
  // writing it stays a small load.
  std::atomic<bool> list_changed{true};

  // Writes the list when it changed and every snapshot_every_ms when it did
  // not; after a write that failed, 2 s later, twice as long at each try up
  // to 30 s. Only a run of three failures is said: a stream just made takes
  // its first messages a moment later.
  void keep_snapshot() {
    if (!on.own_bans) return;
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::duration soon = std::max<std::chrono::steady_clock::duration>(
        check_every, std::chrono::milliseconds(100 * static_cast<int64_t>(kept_parts)));
    const bool changed = list_changed && now >= written_at + soon && now >= retry_at;
    if (!changed && now < idle_until) return;
    list_changed = false;
    const std::string error = write_snapshot(now);
    if (error.empty()) {
      written_at = now;
      idle_until = now + std::chrono::milliseconds(config.snapshot_every_ms);
      if (snapshot_failures >= 3) say("fleet: this host's list of live bans is kept again");
      snapshot_failures = 0;
      return;
    }
    list_changed = true;
    live_made = false;  // the stream may be gone: made again at the next try
    ++snapshot_failures;
    retry_at = idle_until =
        now + std::min<std::chrono::steady_clock::duration>(
                  check_every * (1 << std::min(snapshot_failures - 1, 4)), snapshot_retry);
    if (snapshot_failures == 3 && !stopping) {
      say("fleet: cannot keep this host's list of live bans (" + error +
          "); a host that joins reads its messages from the stream's start instead");
    }
  }

  // Writes the parts of the list (when it changed), then its head, which
  // names a sequence up to which every message of this host is in the list
  // or done with and every operator's lift was taken here: the stream's
  // last before the bans were taken, or the acknowledged floor when lower.
  std::string write_snapshot(std::chrono::steady_clock::time_point now) {
    if (!ensure_live()) return std::string("no stream ") + live_stream;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 2000;
    jsStreamInfo* si = nullptr;
    const natsStatus s = js_GetStreamInfo(&si, js.p, stream_name, &jo, nullptr);
    if (s != NATS_OK) return status_text(s);
    const uint64_t seq = std::min<uint64_t>(si->State.LastSeq, ack_floor);
    jsStreamInfo_Destroy(si);
    std::vector<ban_message> bans;
    if (!hook([&] { bans = on.own_bans(); })) return "the link is going";
    const time_t t = on.now();
    std::vector<std::string> lines;
    {
      const std::lock_guard<std::mutex> lock(judge_mutex);
      operator_lifts.erase(
          std::remove_if(operator_lifts.begin(), operator_lifts.end(),
                         [&](const auto& l) { return l.second + config.max_duration < t; }),
          operator_lifts.end());
      const auto lifted = [&](const ban_message& b) {
        for (const auto& [target, at] : operator_lifts) {
          if ((target == "*" || target == b.ip) && b.banned_at <= at) return true;
        }
        return false;
      };
      for (ban_message& b : bans) {
        refusal why = refusal::malformed;
        if (b.banned_at + b.duration <= t || !judge.special(b.ip, why).empty() || lifted(b)) {
          continue;
        }
        b.origin = config.id;
        lines.push_back(encode(b));
      }
    }
    if (lines.size() > max_snapshot_parts * max_batch_bans) {
      return "more than " + std::to_string(max_snapshot_parts * max_batch_bans) + " live bans";
    }
    // In order, so that an unchanged list is known as such and not written again.
    std::sort(lines.begin(), lines.end());
    const std::size_t parts = (lines.size() + max_batch_bans - 1) / max_batch_bans;
    const std::size_t hash = std::hash<std::string>{}(join_lines(lines));
    const bool again =
        parts_at == std::chrono::steady_clock::time_point{} || now - parts_at >= parts_again_every;
    if (hash != kept_hash || parts != kept_parts || again) {
      for (std::size_t n = 0; n < parts; ++n) {
        const auto first = lines.begin() + static_cast<std::ptrdiff_t>(n * max_batch_bans);
        const auto end = lines.begin() + static_cast<std::ptrdiff_t>(
                                             std::min(lines.size(), (n + 1) * max_batch_bans));
        const std::string error = put(live_prefix + config.id + "." + std::to_string(n),
                                      join_lines(std::vector<std::string>(first, end)));
        if (!error.empty()) {
          parts_at = {};
          return error;
        }
      }
      kept_hash = hash;
      kept_parts = parts;
      parts_at = now;
    }
    return put(live_prefix + config.id + ".head", encode(snapshot_head{config.id, seq, parts}));
  }

  std::string put(const std::string& subject, const std::string& text) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 5000;
    jsPubAck* ack = nullptr;
    const natsStatus s = js_Publish(&ack, js.p, subject.c_str(), text.data(),
                                    static_cast<int>(text.size()), &po, nullptr);
    jsPubAck_Destroy(ack);
    return s == NATS_OK ? "" : status_text(s);
  }

  // One message to publish: one or more lines of this host's bans and lifts.
  struct outgoing {
    std::string text;
    std::string id;  // the stream stores a resend of the same id once
    std::size_t bans = 0;
  };

  static std::string line_of(const ban_message& m) {
    return m.duration == 0 ? encode(lift_message{m.ip, m.banned_at, m.origin}) : encode(m);
  }

  static std::string id_of(const ban_message& m) {
    return m.origin + (m.duration == 0 ? "-lift-" : "-") + std::to_string(m.banned_at) + "-" + m.ip;
  }

  // Bans in one message: batch_bans within its bounds.
  std::size_t batch_most() const {
    return std::min(std::max<std::size_t>(config.batch_bans, 1), max_batch_bans);
  }

  // The next message from the queue: its first entry waited for up to
  // `wait`, then those queued already or within batch_wait_ms of it, up to
  // batch_bans. False when the queue stayed empty.
  bool gather(outgoing& o, std::chrono::milliseconds wait) {
    std::optional<ban_message> m = queue.pop(wait);
    if (!m) return false;
    const std::size_t most = batch_most();
    std::vector<std::string> lines{line_of(*m)};
    o.id = id_of(*m);
    std::string last_id;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(config.batch_wait_ms);
    while (lines.size() < most) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      m = queue.pop(std::max(left, std::chrono::milliseconds(0)));
      if (!m) break;
      lines.push_back(line_of(*m));
      last_id = id_of(*m);
    }
    if (lines.size() > 1) o.id += "+" + std::to_string(lines.size() - 1) + "-" + last_id;
    o.text = join_lines(lines);
    o.bans = lines.size();
    return true;
  }

  // Publishes the messages of `round` one after another, each waiting for
  // the stream's acknowledgement, and takes each stored one out of it; the
  // status of the first that failed, which stays with the rest. With many
  // bans a message, one at a time keeps up with a burst, and what the stream
  // stored is known exactly (libnats 3.4's asynchronous publishes lose track
  // of their pending messages when a server goes away under them).
  natsStatus send(std::deque<outgoing>& round) {
    const std::string subject = subject_of(config.id);
    while (!round.empty() && !stopping) {
      if (natsConnection_Status(connection.p) != NATS_CONN_STATUS_CONNECTED) {
        return NATS_CONNECTION_DISCONNECTED;
      }
      const outgoing& o = round.front();
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MsgId = o.id.c_str();
      po.MaxWait = 5000;  // a busy cluster answers slowly
      jsPubAck* ack = nullptr;
      const natsStatus s = js_Publish(&ack, js.p, subject.c_str(), o.text.data(),
                                      static_cast<int>(o.text.size()), &po, nullptr);
      jsPubAck_Destroy(ack);
      if (s != NATS_OK) return s;
      published += o.bans;
      round.pop_front();
    }
    return NATS_OK;
  }

  // Says this host's addresses when they changed, and now and then so that
  // the stream, which forgets after max_duration, always holds them.
  std::vector<std::string> announced;                             // publisher only
  std::chrono::steady_clock::time_point announced_at, looked_at;  // publisher only
  void announce() {
    const auto now = std::chrono::steady_clock::now();
    if (!announced.empty() && now - looked_at < look_up_every) return;
    if (natsConnection_Status(connection.p) != NATS_CONN_STATUS_CONNECTED) return;
    looked_at = now;
    const std::vector<std::string> mine =
        config.addresses.empty() ? own_addresses() : config.addresses;
    if (mine.empty() || (mine == announced && now - announced_at < announce_every)) return;
    const std::string text = encode(host_message{config.id, mine});
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 1500;
    jsPubAck* ack = nullptr;
    const std::string subject = hosts_subject_of(config.id);
    const natsStatus s = js_Publish(&ack, js.p, subject.c_str(), text.data(),
                                    static_cast<int>(text.size()), &po, nullptr);
    jsPubAck_Destroy(ack);
    if (s != NATS_OK) return;  // again at the next look
    announced = mine;
    announced_at = now;
  }

  void publish_loop() {
    while (!stopping && !linked)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // JetStream may refuse for a moment while it elects a leader after a
    // reconnect; only a longer run of failures counts as unreachable.
    bool failing = false;
    std::chrono::steady_clock::time_point failing_since;
    std::uint64_t dropped_said = 0;
    std::deque<outgoing> round;
    auto said_at = std::chrono::steady_clock::now() - std::chrono::minutes(1);
    while (!stopping) {
      // Dropped bans are said at most once a minute.
      const std::uint64_t dropped = queue.dropped();
      if (dropped > dropped_said &&
          std::chrono::steady_clock::now() - said_at >= std::chrono::minutes(1)) {
        say("fleet: the queue of bans to send is full: " + std::to_string(dropped) +
            " of the oldest dropped so far");
        dropped_said = dropped;
        said_at = std::chrono::steady_clock::now();
      }
      // What left the queue stays here until the stream has stored it.
      // A message that is not full emptied the queue: the round is complete.
      for (bool full = true; full && round.size() < in_flight;) {
        outgoing o;
        if (!gather(o, round.empty() ? retry_wait : std::chrono::milliseconds(0))) break;
        full = o.bans >= batch_most();
        round.push_back(std::move(o));
      }
      announce();
      if (round.empty()) continue;
      const natsStatus s = send(round);
      if (s == NATS_OK) {
        failing = false;
        reach(true, "");
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!failing) failing_since = now;
      failing = true;
      if (now - failing_since >= std::chrono::seconds(3)) reach(false, status_text(s));
      pause(retry_wait);
    }
  }

  // Runs `loop` on a thread that shares the link's state, and counts it.
  static std::thread run(const std::shared_ptr<impl>& self, void (impl::*loop)()) {
    {
      const std::lock_guard<std::mutex> lock(self->threads_mutex);
      ++self->threads_running;
    }
    return std::thread([self, loop] {
      (self.get()->*loop)();
      const std::lock_guard<std::mutex> lock(self->threads_mutex);
      --self->threads_running;
      self->threads_done.notify_all();
    });
  }

  std::thread reader, publisher, watcher;
};

link::link(std::shared_ptr<impl> p) : impl_(std::move(p)) {}

std::unique_ptr<link> link::start(const settings& s, hooks h, std::string& error) {
  if (!valid_host_id(s.id)) {
    error = "fleet id '" + s.id + "' is not 1-64 characters of A-Z a-z 0-9 _ -";
    return nullptr;
  }
  if (s.urls.empty()) {
    error = "no fleet server URL";
    return nullptr;
  }
  for (const std::string* file : {&s.creds, &s.tls_ca, &s.tls_cert, &s.tls_key}) {
    if (!readable(*file)) {
      error = *file + ": cannot be read";
      return nullptr;
    }
  }
  if (s.tls_cert.empty() != s.tls_key.empty()) {
    error = "a fleet TLS certificate needs its key, and a key its certificate";
    return nullptr;
  }
  auto p = std::make_shared<impl>(s, std::move(h));
  error = p->configure();
  if (!error.empty()) return nullptr;
  // The connection is made on the reader's thread: a server that accepts
  // and never answers holds that thread, never the caller.
  p->reader = impl::run(p, &impl::read_loop);
  p->publisher = impl::run(p, &impl::publish_loop);
  p->watcher = impl::run(p, &impl::watch_loop);
  return std::unique_ptr<link>(new link(std::move(p)));
}

link::~link() {
  impl_->stopping = true;
  impl_->queue.close();
  impl_->close_hooks();
  std::unique_lock<std::mutex> lock(impl_->threads_mutex);
  const bool ended = impl_->threads_done.wait_for(lock, std::chrono::milliseconds(500),
                                                  [this] { return impl_->threads_running == 0; });
  lock.unlock();
  for (std::thread* t : {&impl_->reader, &impl_->publisher, &impl_->watcher}) {
    if (!t->joinable()) continue;
    // A thread held in libnats ends on its own, with its share of the state.
    if (ended) {
      t->join();
    } else {
      t->detach();
    }
  }
}

void link::publish(const ban_message& m) {
  impl_->queue.push(m);
  impl_->list_changed = true;
}

void link::lift(const std::string& target) {
  impl_->queue.push(ban_message{target, time(nullptr), 0, impl_->config.id, "manual"});
  impl_->list_changed = true;
}

std::string link::special(const std::string& ip) const {
  const std::lock_guard<std::mutex> lock(impl_->judge_mutex);
  refusal why = refusal::malformed;
  return impl_->judge.special(ip, why);
}

link_counters link::counters() const {
  link_counters c{impl_->published, impl_->queue.dropped(), impl_->applied, impl_->refused, {}};
  for (std::size_t i = 0; i < refusal_kinds; ++i)
    c.refused_by[i] = impl_->refused_by[i];
  return c;
}

std::string default_host_id() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  const std::string host = name;
  return host.substr(0, host.find('.'));
}

}  // namespace velkor::fleet
