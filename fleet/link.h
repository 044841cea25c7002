// The fleet link: publishes this host's bans on NATS JetStream and applies
// the other hosts' bans from the stream FENDRIX_BANS through a durable
// consumer of this host's own ("fendrix_<id>"), whose acknowledged position
// the servers keep, so a restart neither replays everything nor skips.
//
// The link never blocks its caller on the network: publish() queues, a
// publisher thread sends (up to 256 JetStream publishes in flight, each
// acknowledged, with a message id so that a resend is stored once),
// and a reader thread fetches, judges (receiver.h) and applies each fetched
// batch at once. While the servers cannot be reached both threads retry;
// the link says once that the fleet is unreachable and once that it is back.
//
// Thread safety: publish() and the counters may be called from any thread;
// the hooks are called from the link's threads (apply() and white_listed()
// from the reader only, say() from any of them, one at a time).

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "message.h"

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
  std::size_t queue_size = 65536;  // bans kept while the servers cannot be reached
};

// Another host's ban, to hold here for `remaining` seconds.
struct fleet_ban {
  ban_message message;
  time_t remaining = 0;
};

struct hooks {
  // Bans each of `bans` as a ban of its origin (one batch: those of one
  // fetch); the answers in order, true where the ban holds.
  std::function<std::vector<bool>(const std::vector<fleet_ban>& bans)> apply;
  // True when this host white-lists `ip`: its ban is refused.
  std::function<bool(const std::string& ip)> white_listed;
  // One line for the operator.
  std::function<void(const std::string& line)> say;
  // The time, seconds since the epoch.
  std::function<time_t()> now = [] { return time(nullptr); };
};

struct link_counters {
  std::uint64_t published = 0;  // acknowledged by the stream
  std::uint64_t dropped = 0;    // dropped from the full queue
  std::uint64_t applied = 0;    // others' bans that hold here
  std::uint64_t refused = 0;    // messages refused (malformed, capped, white-listed, ...)
};

class link {
 public:
  // Checks `s` and starts connecting in the background. Nothing and `error`
  // set when a setting is bad (an id, a URL, a file that cannot be read).
  static std::unique_ptr<link> start(const settings& s, hooks h, std::string& error);

  // Stops both threads (within about a second) and closes the connection;
  // queued bans not yet sent are lost.
  ~link();
  link(const link&) = delete;
  link& operator=(const link&) = delete;

  // Queues this host's ban for the fleet. Never blocks on the network. O(1).
  void publish(const ban_message& m);

  link_counters counters() const;

  struct impl;

 private:
  explicit link(std::unique_ptr<impl> p);
  std::unique_ptr<impl> impl_;
};

// The settings' id when it is set, else this host's name up to its first dot.
std::string default_host_id();

}  // namespace velkor::fleet
