// The fleet link: publishes this host's bans on NATS JetStream and applies
// the other hosts' bans from the stream FENDRIX_BANS through a durable
// consumer of this host's own ("fendrix_<id>"), whose acknowledged position
// the servers keep, so a restart neither replays everything nor skips.
//
// The link never blocks its caller on the network: it connects in the
// background, publish() queues, a publisher thread sends and says this
// host's addresses, and a reader thread judges (receiver.h) and applies each
// batch as it arrives. The publisher sends rounds of up to 64 messages, one
// after another, each of up to batch_bans lines (message.h), acknowledged by
// the stream before the next, and with a message id so that a resend is
// stored once; a message takes the bans queued while the last round was on
// its way, so a quiet fleet waits for no timer and a busy one sends fewer,
// fuller messages the slower the stream answers. What the stream did not
// acknowledge is sent again until it does: what left the queue is never
// dropped.
//
// No ban is lost: a message is acknowledged only once each of its bans holds
// or was refused (a negative acknowledgement, for the message to come again,
// when one must be retried), what was applied is told per ban (a redelivery
// is harmless: the ban manager keeps the later end), and whenever the
// connection comes back, the consumer or the stream vanished, or the
// server's heartbeats stop, the consumer is made again from the servers'
// acknowledged floor, so that what was sent to a dead connection comes again
// at once instead of after the ack wait. While the servers cannot be reached both threads retry;
// the link says once that the fleet is unreachable and once that it is back.
//
// A host that joins (no consumer of its own yet) starts from the bans that
// hold instead of the stream's week: every host keeps the list of its own
// live bans, from own_bans(), in the stream FENDRIX_LIVE (message.h),
// written again soon after a change and every snapshot_every_ms; a joining
// host reads the members' addresses and each host's list, applies what
// holds, then makes its consumer from the oldest list's sequence. A host
// that keeps no list (0.3.0, or one that may not publish on
// fendrix.live.<id>.*) makes it read the stream from the start, and it says
// so.
//
// Thread safety: publish(), lift(), special() and the counters may be called
// from any thread; the hooks are called from the link's threads (apply(),
// lift(), white_listed(), local_evidence() from the reader only, say() and
// refuse() from any of them, one at a time, own_bans() from the watcher),
// never after the link is gone.

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "message.h"
#include "receiver.h"

namespace velkor::fleet {

struct settings {
  std::vector<std::string> urls;    // nats:// or tls:// URLs of the servers
  std::string id;                   // this host's id (valid_host_id)
  std::string creds;                // a NATS credentials file (JWT and seed), or ""
  std::string tls_ca;               // CA file to check the servers with, or ""
  std::string tls_cert, tls_key;    // this host's client certificate and key, or ""
  unsigned max_per_minute = 600;    // per-origin cap, see receiver_limits
  time_t max_duration = 7 * 86400;  // the longest ban taken; also the stream's max age
  unsigned min_ipv6_prefix = 64;
  std::size_t queue_size = 262144;  // bans kept while the servers cannot be reached
  // Bans in one message, 1 to max_batch_bans; 1 is the one-ban form of 0.3.0,
  // the only one a 0.3.0 host reads.
  std::size_t batch_bans = max_batch_bans;
  int batch_wait_ms = 0;            // how long a message waits for more bans
  std::size_t max_active = 100000;  // active bans one origin may hold here
  unsigned min_origins = 1;         // origins that must agree before a fleet ban holds
  int ack_wait_ms = 30000;          // the consumer's ack wait
  // How often this host's list of live bans is written again while nothing
  // changed (its head only, the parts once they changed); after a change it
  // is written within seconds, a long list at most every 0.1 s per part of
  // it (256 bans). A joining host reads about this much of the stream past the lists.
  int snapshot_every_ms = 60 * 1000;
  // This host's addresses as it announces them; empty: those of its
  // interfaces (loopback and link-local left out), looked up each minute.
  std::vector<std::string> addresses;
};

// Another host's ban, to hold here for `remaining` seconds.
struct fleet_ban {
  ban_message message;
  time_t remaining = 0;
};

// What became of one fleet ban here.
enum class ban_result {
  held,     // the ban holds (or held already for as long)
  refused,  // it never will here (white-listed, ...): done with it
  retry,    // not now (the firewall failed): the message comes again
};

struct hooks {
  // Bans each of `bans` as a ban of its origin (one batch: those that
  // arrived together); the answers in order.
  std::function<std::vector<ban_result>(const std::vector<fleet_ban>& bans)> apply;
  // Lifts the bans of `target` ("*": every one) that came from `origin`
  // ("": from any fleet host; never this host's own).
  std::function<void(const std::string& target, const std::string& origin)> lift;
  // True when this host white-lists `ip`: its ban is refused.
  std::function<bool(const std::string& ip)> white_listed;
  // True when this host has reasons of its own to ban `ip` (asked only with
  // min_origins above 1).
  std::function<bool(const std::string& ip)> local_evidence = [](const std::string&) {
    return false;
  };
  // This host's own bans that hold now, each as publish() took it, for its
  // list of live bans; unset: it keeps none, and a joining host reads its
  // messages from the stream's start.
  std::function<std::vector<ban_message>()> own_bans;
  // One line for the operator.
  std::function<void(const std::string& line)> say;
  // A refused message, for the audit log: its address ("" when it had none),
  // origin and refusal_name().
  std::function<void(const std::string& ip, const std::string& origin, const char* reason)> refuse =
      [](const std::string&, const std::string&, const char*) {};
  // The time, seconds since the epoch.
  std::function<time_t()> now = [] { return time(nullptr); };
};

struct link_counters {
  std::uint64_t published = 0;  // bans acknowledged by the stream
  std::uint64_t dropped = 0;    // dropped from the full queue
  std::uint64_t applied = 0;    // others' bans that hold here
  std::uint64_t refused = 0;    // bans refused (malformed, capped, white-listed, ...)
  std::array<std::uint64_t, refusal_kinds> refused_by{};  // by refusal (receiver.h)
};

class link {
 public:
  // Checks `s` and starts connecting in the background. Nothing and `error`
  // set when a setting is bad (an id, a URL, a file that cannot be read).
  static std::unique_ptr<link> start(const settings& s, hooks h, std::string& error);

  // Stops the link's threads and closes the connection within about half a
  // second, even when a server hangs (a thread held in libnats is left to
  // end on its own, and calls no hook); queued bans not yet sent are lost.
  ~link();
  link(const link&) = delete;
  link& operator=(const link&) = delete;

  // Queues this host's ban for the fleet. Never blocks on the network. O(1).
  void publish(const ban_message& m);

  // Queues a lift of this host's fleet bans of `target` ("*": all) on every
  // host. Never blocks on the network. O(1).
  void lift(const std::string& target);

  // Why the fleet may not ban `ip` ("" when it may): a NATS server's or a
  // member's address. Any thread; O(log n).
  std::string special(const std::string& ip) const;

  link_counters counters() const;

  struct impl;

 private:
  explicit link(std::shared_ptr<impl> p);
  std::shared_ptr<impl> impl_;  // shared with its threads, which may outlive the link
};

// The settings' id when it is set, else this host's name up to its first dot.
std::string default_host_id();

}  // namespace velkor::fleet
