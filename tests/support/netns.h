// Network namespaces for tests and benchmarks that need the real kernel: a
// private one for the process, a peer namespace joined to it by a veth pair,
// and small TCP and UDP endpoints to send real traffic between the two.
//
// The process's own namespace is "local" (10.7.0.1, fd00:7::1); the peer
// holds the client addresses below. Everything goes when the process ends.

#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace netns {

// Addresses of the two ends.
inline const char* const local_v4 = "10.7.0.1";
inline const char* const local_v6 = "fd00:7::1";
// The peer's: two IPv4 addresses, two IPv6 addresses of one /64 and one of
// another /64.
inline const std::vector<std::string> peer_addresses = {"10.7.0.2", "10.7.0.3", "fd00:7:0:1::2",
                                                        "fd00:7:0:1::abcd", "fd00:7:0:2::2"};

// Moves this process, which must have no other thread yet, into network and
// mount namespaces of its own, with a private /run (where "ip netns" keeps its
// names) and loopback up. "" on success, else why not (not root, no
// namespaces); nothing of the host's firewall is reachable after success.
std::string isolate();

// Runs /usr/sbin/ip (or /sbin/ip) with `arguments`; "" or its error output.
std::string ip(const std::vector<std::string>& arguments);

// A namespace "fendrix-peer" with the peer addresses, joined to this one by a
// veth pair. Needs a private /run: isolate(), or scripts/sandbox. Throws
// std::runtime_error when it cannot be made.
class peer {
 public:
  peer();
  ~peer();
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;

  // A socket of the peer namespace (socket(2)'s arguments); -1 on failure.
  int socket(int domain, int type) const;

 private:
  int own = -1;    // this namespace
  int peer_ = -1;  // the peer's
};

// Listens on every local address at `port`: answers each byte of a TCP
// connection with the same byte, and counts UDP datagrams without replying.
class server {
 public:
  explicit server(std::uint16_t port);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  std::uint64_t datagrams() const { return datagrams_; }
  std::uint64_t accepted() const { return accepted_; }

 private:
  void serve();

  std::vector<int> listeners;  // TCP v4, TCP v6, UDP v4, UDP v6
  int stop[2] = {-1, -1};
  std::atomic<std::uint64_t> datagrams_{0};
  std::atomic<std::uint64_t> accepted_{0};
  std::thread thread;
};

// A TCP connection from `source` in the peer to `destination`:`port`, made
// within `timeout_ms`; -1 when it was not (no answer, refused).
int connect_from(const peer& where, const std::string& source, const std::string& destination,
                 std::uint16_t port, int timeout_ms);

// Sends one byte on `fd` and waits up to `timeout_ms` for its echo.
bool echoes(int fd, int timeout_ms);

// connect_from() then echoes(), closing the connection: whether `source`
// gets an answer from `destination`.
bool answered(const peer& where, const std::string& source, const std::string& destination,
              std::uint16_t port, int timeout_ms);

// A UDP socket of the peer bound to `source` and connected to
// `destination`:`port`; -1 on failure.
int udp_from(const peer& where, const std::string& source, const std::string& destination,
             std::uint16_t port);

}  // namespace netns
