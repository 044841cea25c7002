#include "link.h"

#include <nats/nats.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "outbox.h"
#include "receiver.h"

namespace velkor::fleet {
namespace {

const char* const stream_name = "FENDRIX_BANS";
const char* const stream_subjects = "fendrix.bans.*";
constexpr int64_t ns_per_second = 1000000000;
constexpr auto retry_wait = std::chrono::milliseconds(500);
constexpr std::size_t publish_batch = 256;  // bans in flight at once, and read at once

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

}  // namespace

// What libnats's callbacks reach. libnats calls them on a thread of its own,
// queued, so one may run after the link is gone; this outlives the link and
// is freed by the connection's last callback, the closed one.
struct callback_state {
  // Lock order: mutex, then the link's say_mutex.
  std::mutex mutex;
  link::impl* owner = nullptr;         // guarded by mutex; null once the link is going
  std::atomic<int> publish_errors{0};  // in the batch being sent
};

struct link::impl {
  settings config;
  hooks on;
  outbox queue;
  receiver judge;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> published{0}, applied{0}, refused{0};
  callback_state* callbacks = new callback_state;  // freed as said above it

  // Lock order: say_mutex alone; no other lock is held while it is.
  std::mutex say_mutex;
  int reachable = -1;  // guarded by say_mutex: -1 not known yet, 0 no, 1 yes

  owned<natsOptions, natsOptions_Destroy> options;
  owned<natsConnection, natsConnection_Destroy> connection;  // set before the threads start
  owned<jsCtx, jsCtx_Destroy> js;
  std::thread reader, publisher;

  impl(const settings& s, hooks h)
      : config(s),
        on(std::move(h)),
        queue(s.queue_size),
        judge(receiver_limits{s.id, s.max_duration, s.max_per_minute, s.min_ipv6_prefix, 300}) {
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

  void say(const std::string& line) {
    const std::lock_guard<std::mutex> lock(say_mutex);
    on.say(line);
  }

  // Says a change of reachability once; repeats of the same state say nothing.
  void reach(bool up, const std::string& why) {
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

  std::string connect() {
    natsStatus s = natsConnection_Connect(&connection.p, options.p);
    if (s == NATS_NOT_YET_CONNECTED) {
      reach(false, "no server answers yet");
      s = NATS_OK;
    }
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.MaxPending = static_cast<int64_t>(publish_batch);
    jo.PublishAsync.ErrHandler = on_publish_error;
    jo.PublishAsync.ErrHandlerClosure = callbacks;
    if (s == NATS_OK) s = natsConnection_JetStream(&js.p, connection.p, &jo);
    return s == NATS_OK ? "" : status_text(s);
  }

  // Makes the stream when it is missing: three replicas in a cluster, one on
  // a single server. A stream that exists is kept as it is.
  bool ensure_stream() {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {stream_subjects};
    cfg.Name = stream_name;
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    cfg.MaxAge = static_cast<int64_t>(config.max_duration) * ns_per_second;
    cfg.Duplicates = 120 * ns_per_second;
    for (int64_t replicas : {3, 1}) {
      cfg.Replicas = replicas;
      jsErrCode code = static_cast<jsErrCode>(0);
      jsStreamInfo* info = nullptr;
      const natsStatus s = js_AddStream(&info, js.p, &cfg, nullptr, &code);
      jsStreamInfo_Destroy(info);
      if (s == NATS_OK || code == JSStreamNameExistErr) return true;
      if (code != JSStreamReplicasNotSupportedErr && code != JSInsufficientResourcesErr &&
          code != JSClusterNoPeersErr) {
        // Perhaps not ours to make: the subscription says whether it exists.
        return s != NATS_TIMEOUT && s != NATS_CONNECTION_CLOSED && s != NATS_NO_RESPONDERS;
      }
    }
    return false;
  }

  bool subscribe(owned<natsSubscription, natsSubscription_Destroy>& sub, std::string& error) {
    const std::string durable = "fendrix_" + config.id;
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream_name;
    so.Config.Durable = durable.c_str();
    so.Config.AckPolicy = js_AckExplicit;
    so.Config.AckWait = 30 * ns_per_second;
    so.Config.DeliverPolicy = js_DeliverAll;
    so.Config.MaxAckPending = 20000;
    // A push consumer: libnats 3.4's fetch of a pull consumer writes past its
    // array of messages when a request expires while messages are on their
    // way, which a burst makes likely.
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = js_SubscribeSync(&sub.p, js.p, stream_subjects, nullptr, &so, &code);
    if (s == NATS_OK) return true;
    error = status_text(s);
    return false;
  }

  // Judges one message of the stream; a ban to apply joins `bans`.
  void judge_one(natsMsg* msg, uint64_t& last_sequence, std::vector<fleet_ban>& bans) {
    jsMsgMetaData* meta = nullptr;
    uint64_t sequence = 0;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) sequence = meta->Sequence.Stream;
    jsMsgMetaData_Destroy(meta);
    // A redelivery of what was applied already (its acknowledgement was lost).
    if (sequence != 0 && sequence <= last_sequence) return;
    if (sequence != 0) last_sequence = sequence;
    const char* data = natsMsg_GetData(msg);
    const std::string text(data == nullptr ? "" : data,
                           static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    const verdict v = judge.judge(natsMsg_GetSubject(msg), text, on.now());
    switch (v.what) {
      case verdict::own:
      case verdict::expired:
        break;
      case verdict::apply:
        if (!on.white_listed(v.message.ip)) {
          bans.push_back({v.message, v.remaining});
          break;
        }
        ++refused;
        say("fleet: refused the ban of " + v.message.ip + " from " + v.message.origin +
            ": white-listed here");
        break;
      case verdict::capped:
        ++refused;
        if (v.first_capped) say("fleet: refused: " + v.reason);
        break;
      case verdict::refused:
        ++refused;
        say("fleet: refused: " + v.reason);
        break;
    }
  }

  void apply_all(const std::vector<fleet_ban>& bans) {
    if (bans.empty()) return;
    const std::vector<bool> held = on.apply(bans);
    for (std::size_t i = 0; i < bans.size(); ++i) {
      if (i < held.size() && held[i]) {
        ++applied;
      } else {
        say("fleet: the ban of " + bans[i].message.ip + " from " + bans[i].message.origin +
            " did not hold");
      }
    }
  }

  void read_loop() {
    owned<natsSubscription, natsSubscription_Destroy> sub;
    std::string error, said;
    while (!stopping && sub.p == nullptr) {
      if (ensure_stream() && subscribe(sub, error)) {
        reach(true, "");
        break;
      }
      if (error != said) say("fleet: cannot read the stream yet: " + error);
      said = error;
      std::this_thread::sleep_for(retry_wait);
    }
    uint64_t last_sequence = 0;
    while (!stopping) {
      probe();
      // Waiting for one message returns as it arrives; a backlog comes in batches.
      std::vector<message_ptr> batch;
      natsMsg* first = nullptr;
      const natsStatus s = natsSubscription_NextMsg(&first, sub.p, 500);
      if (s != NATS_OK) {
        if (s != NATS_TIMEOUT) std::this_thread::sleep_for(retry_wait / 5);
        continue;
      }
      batch.emplace_back(first, natsMsg_Destroy);
      int queued = 0;
      natsSubscription_GetPending(sub.p, &queued, nullptr);
      for (int i = 0; i < queued && batch.size() < publish_batch; ++i) {
        natsMsg* next = nullptr;
        if (natsSubscription_NextMsg(&next, sub.p, 1) != NATS_OK) break;
        batch.emplace_back(next, natsMsg_Destroy);
      }
      std::vector<fleet_ban> bans;
      for (const message_ptr& m : batch)
        judge_one(m.get(), last_sequence, bans);
      apply_all(bans);
      for (const message_ptr& m : batch)
        natsMsg_Ack(m.get(), nullptr);
    }
  }

  static void on_publish_error(jsCtx*, jsPubAckErr*, void* closure) {
    ++static_cast<callback_state*>(closure)->publish_errors;
  }

  // Publishes `batch` with up to its size in flight; OK when the stream
  // stored every message. A message id per ban lets the stream store a
  // resent one once.
  natsStatus send(const std::vector<ban_message>& batch) {
    if (natsConnection_Status(connection.p) != NATS_CONN_STATUS_CONNECTED) {
      return NATS_CONNECTION_DISCONNECTED;
    }
    const std::string subject = subject_of(config.id);
    callbacks->publish_errors = 0;
    natsStatus s = NATS_OK;
    for (const ban_message& m : batch) {
      const std::string text = encode(m);
      const std::string id = m.origin + "-" + std::to_string(m.banned_at) + "-" + m.ip;
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MsgId = id.c_str();
      s = js_PublishAsync(js.p, subject.c_str(), text.data(), static_cast<int>(text.size()), &po);
      if (s != NATS_OK) break;
    }
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = 5000;
    const natsStatus done = js_PublishAsyncComplete(js.p, &wait);
    if (s == NATS_OK) s = done;
    if (s == NATS_OK && callbacks->publish_errors > 0) s = NATS_ERR;
    if (s != NATS_OK) {
      // The whole batch goes again: its late acknowledgements count for nothing.
      natsMsgList pending{};
      if (js_PublishAsyncGetPendingList(&pending, js.p) == NATS_OK) natsMsgList_Destroy(&pending);
    }
    return s;
  }

  void publish_loop() {
    // JetStream may refuse for a moment while it elects a leader after a
    // reconnect; only a longer run of failures counts as unreachable.
    bool failing = false;
    std::chrono::steady_clock::time_point failing_since;
    std::uint64_t dropped_said = 0;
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
      std::vector<ban_message> batch;
      for (std::optional<ban_message> m = queue.pop(retry_wait); m;) {
        batch.push_back(std::move(*m));
        if (batch.size() == publish_batch) break;
        m = queue.pop(std::chrono::milliseconds(0));
      }
      if (batch.empty()) continue;
      const natsStatus s = send(batch);
      if (s == NATS_OK) {
        published += batch.size();
        failing = false;
        reach(true, "");
        continue;
      }
      for (auto m = batch.rbegin(); m != batch.rend(); ++m)
        queue.push_front(std::move(*m));
      const auto now = std::chrono::steady_clock::now();
      if (!failing) failing_since = now;
      failing = true;
      if (now - failing_since >= std::chrono::seconds(3)) reach(false, status_text(s));
      std::this_thread::sleep_for(retry_wait);
    }
  }
};

link::link(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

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
  auto p = std::make_unique<impl>(s, std::move(h));
  error = p->configure();
  if (error.empty()) error = p->connect();
  if (!error.empty()) return nullptr;
  impl* raw = p.get();
  std::unique_ptr<link> l(new link(std::move(p)));
  raw->reader = std::thread([raw] { raw->read_loop(); });
  raw->publisher = std::thread([raw] { raw->publish_loop(); });
  return l;
}

link::~link() {
  impl_->stopping = true;
  impl_->queue.close();
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->publisher.joinable()) impl_->publisher.join();
}

void link::publish(const ban_message& m) {
  impl_->queue.push(m);
}

link_counters link::counters() const {
  return link_counters{impl_->published, impl_->queue.dropped(), impl_->applied, impl_->refused};
}

std::string default_host_id() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  const std::string host = name;
  return host.substr(0, host.find('.'));
}

}  // namespace velkor::fleet
