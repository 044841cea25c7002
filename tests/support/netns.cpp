/*
 * Builds two network namespaces joined by a virtual link, with an echo server in one and client
 * sockets in the other, so that test traffic crosses a real network path. isolate() belongs first:
 * without it the `ip` commands of peer would change the host's own network. Clients get their
 * sockets through peer::socket(), bind them to a chosen source address and connect to the server's
 * listeners. Setup errors are thrown or returned as text, while a failed connection is an ordinary
 * result, -1 or false.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "firewall.h"

namespace netns {

namespace {

// The name is fixed, so two peer objects cannot exist at once under the same /run.
const char* const peer_name = "fendrix-peer";

// Tries absolute paths, so PATH plays no part. If none is executable it still returns a path, and
// the failure shows when ip() runs it.
std::string ip_program() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "/usr/sbin/ip";
}

// Turns the convention of ip(), where an empty string means success, into an exception.
void must(const std::string& error) {
  if (!error.empty()) throw std::runtime_error("netns: " + error);
}

// A socket address for `text`:`port`; false when `text` is no address.
bool to_sockaddr(const std::string& text, std::uint16_t port, sockaddr_storage& out,
                 socklen_t& length) {
  // Both views share this storage, and fields not set below, such as the IPv6 scope, have to be
  // zero.
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
    return true;
  }
  return false;
}

// A peer socket of `type` bound to `source`, aimed at `destination`:`port`
// in `to`; -1 on failure.
int bound_socket(const peer& where, int type, const std::string& source,
                 const std::string& destination, std::uint16_t port, sockaddr_storage& to,
                 socklen_t& to_length) {
  sockaddr_storage from;
  socklen_t from_length = 0;
  // Source port 0 lets the kernel pick a free one. Mixed families are refused, since one socket
  // serves a single family.
  if (!to_sockaddr(source, 0, from, from_length) ||
      !to_sockaddr(destination, port, to, to_length) || from.ss_family != to.ss_family) {
    return -1;
  }
  const int fd = where.socket(to.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), from_length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// False on a timeout, on an interrupted poll, and when only an error or hang-up is reported
// instead of the wanted event.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  return poll(&entry, 1, timeout_ms) == 1 && (entry.revents & events) != 0;
}

int listener(int domain, int type, std::uint16_t port) {
  const int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("netns: socket: " + std::string(std::strerror(errno)));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage address;
  socklen_t length = 0;
  to_sockaddr(domain == AF_INET ? "0.0.0.0" : "::", port, address, length);
  // Keeps IPv4 traffic off the IPv6 socket, so that each family can have its own listener on the
  // same port. It has to be set before bind().
  if (domain == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // Room for a burst of datagrams, so that a benchmark counts what the filter let through.
  const int room = 8 << 20;
  // The forced variant may exceed the system's limit but needs privilege; if it is refused, the
  // socket keeps its default buffer.
  if (type == SOCK_DGRAM) setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (type == SOCK_STREAM && listen(fd, 1024) != 0)) {
    // Saved first, because close() may change errno.
    const std::string reason = std::strerror(errno);
    close(fd);
    throw std::runtime_error("netns: listen on port " + std::to_string(port) + ": " + reason);
  }
  return fd;
}

}  // namespace

// Returns an empty string on success, otherwise the reason. unshare() moves the calling thread,
// and threads started later inherit its namespaces, so call this before starting them.
std::string isolate() {
  if (geteuid() != 0) return "needs root to make network and mount namespaces";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return std::string("unshare: ") + std::strerror(errno);
  }
  // Mounts are made private first, or the new /run could spread to the host. The empty tmpfs then
  // gives `ip netns` a place of its own for its names.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("fendrix-netns", "/run", "tmpfs", 0, "mode=0755") != 0) {
    return std::string("mount: ") + std::strerror(errno);
  }
  // A new network namespace starts with its loopback interface down.
  return ip({"link", "set", "lo", "up"});
}

// Needs at least two arguments, since the error text quotes the first two. Of the program's error
// output it keeps the first line.
std::string ip(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{ip_program()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const velkor::internal::run_result result = velkor::internal::run_program(argv, 20);
  if (!result.started) return result.error;
  if (result.status == 0) return "";
  return "ip " + arguments[0] + " " + arguments[1] + ": " +
         (result.err.empty() ? "failed" : result.err.substr(0, result.err.find('\n')));
}

peer::peer() {
  // Kept open as the way back for socket(), which leaves this namespace for a moment.
  own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own < 0) throw std::runtime_error("netns: cannot open this network namespace");
  must(ip({"netns", "add", peer_name}));
  peer_ = open((std::string("/run/netns/") + peer_name).c_str(), O_RDONLY | O_CLOEXEC);
  if (peer_ < 0) throw std::runtime_error("netns: cannot open the peer namespace");
  // Creates both ends in one step: fx0 here, fx1 already inside the peer namespace.
  must(ip({"link", "add", "fx0", "type", "veth", "peer", "name", "fx1", "netns", peer_name}));
  must(ip({"addr", "add", std::string(local_v4) + "/24", "dev", "fx0"}));
  // Without nodad the address would stay tentative during duplicate address detection, and binding
  // to it could fail meanwhile.
  must(ip({"addr", "add", std::string(local_v6) + "/48", "dev", "fx0", "nodad"}));
  must(ip({"link", "set", "fx0", "up"}));
  for (const std::string& address : peer_addresses) {
    const bool v6 = address.find(':') != std::string::npos;
    std::vector<std::string> add{"-n",  peer_name, "addr", "add", address + (v6 ? "/48" : "/24"),
                                 "dev", "fx1"};
    if (v6) add.push_back("nodad");
    must(ip(add));
  }
  must(ip({"-n", peer_name, "link", "set", "fx1", "up"}));
  must(ip({"-n", peer_name, "link", "set", "lo", "up"}));
}

// The descriptors are closed first because they would keep the namespace alive after its name is
// gone. The result of the delete is dropped, as a destructor should not throw.
peer::~peer() {
  if (peer_ >= 0) close(peer_);
  if (own >= 0) close(own);
  ip({"netns", "delete", peer_name});
}

int peer::socket(int domain, int type) const {
  // A socket stays in the namespace it was made in; only this thread moves.
  if (setns(peer_, CLONE_NEWNET) != 0) return -1;
  const int fd = ::socket(domain, type, 0);
  // Going on would leave this thread in the peer namespace, where its later sockets and commands
  // would act on the wrong network.
  if (setns(own, CLONE_NEWNET) != 0) std::abort();
  return fd;
}

server::server(std::uint16_t port) {
  if (pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("netns: pipe");
  // serve() tells listeners apart by position: the two stream sockets must come before the two
  // datagram sockets.
  listeners = {listener(AF_INET, SOCK_STREAM, port), listener(AF_INET6, SOCK_STREAM, port),
               listener(AF_INET, SOCK_DGRAM, port), listener(AF_INET6, SOCK_DGRAM, port)};
  // Started last, since serve() reads the pipe and the listeners at once.
  thread = std::thread([this] { serve(); });
}

// The byte wakes poll() in serve(). Joining before closing keeps that thread from using
// descriptors that are already closed.
server::~server() {
  const char byte = 0;
  if (write(stop[1], &byte, 1) != 1) std::abort();
  thread.join();
  for (const int fd : listeners)
    close(fd);
  close(stop[0]);
  close(stop[1]);
}

// Entry 0 is the stop pipe, 1 and 2 accept connections, 3 and 4 count datagrams, and entries from
// `fixed` (5) on are open connections to echo.
void server::serve() {
  std::vector<pollfd> entries{{stop[0], POLLIN, 0}};
  for (const int fd : listeners)
    entries.push_back({fd, POLLIN, 0});
  const std::size_t fixed = entries.size();
  char buffer[2048];
  while (poll(entries.data(), entries.size(), -1) >= 0 && entries[0].revents == 0) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].revents == 0) continue;
      // Copied rather than referenced, because push_back() below may move the entries. A
      // connection added in this pass has no events yet and is skipped until the next poll.
      const int fd = entries[i].fd;
      if (i <= 2) {
        // One accept per pass is enough: poll() reports the listener again while connections are
        // waiting.
        const int connection = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection >= 0) {
          ++accepted_;
          entries.push_back({connection, POLLIN, 0});
        }
      } else if (i < fixed) {
        while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
          ++datagrams_;
      } else {
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Input goes back in one send. End of stream, an error or a partial send falls through to
        // the close below.
        if (got > 0 && send(fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got) {
          continue;
        }
        if (got < 0 && errno == EAGAIN) continue;
        close(fd);
        // Marked rather than erased, so that the indexes of this pass stay valid.
        entries[i].fd = -1;
      }
    }
    // Drops closed connections and keeps the order, so the first `fixed` entries hold their
    // places.
    std::vector<pollfd> kept;
    for (pollfd& entry : entries) {
      if (entry.fd >= 0) kept.push_back({entry.fd, POLLIN, 0});
    }
    entries.swap(kept);
  }
  // Closes just the connections; the destructor closes the listeners.
  for (std::size_t i = fixed; i < entries.size(); ++i)
    close(entries[i].fd);
}

int connect_from(const peer& where, const std::string& source, const std::string& destination,
                 std::uint16_t port, int timeout_ms) {
  sockaddr_storage to;
  socklen_t length = 0;
  const int fd = bound_socket(where, SOCK_STREAM, source, destination, port, to, length);
  if (fd < 0) return -1;
  // Closed at once, without TIME_WAIT, so that many connections leave no ports behind.
  const linger abort_on_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  int error = 0;
  socklen_t error_length = sizeof error;
  // The socket does not block, so connect() usually reports EINPROGRESS. Writability marks the end
  // of the attempt, good or bad, and SO_ERROR tells which. If packets are dropped silently, the
  // wait runs out and the result is -1.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0 ||
      (errno == EINPROGRESS && wait_for(fd, POLLOUT, timeout_ms) &&
       getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) == 0 && error == 0)) {
    return fd;
  }
  close(fd);
  return -1;
}

// Meant for a stream connection with nothing left unread, as the server does not echo datagrams.
bool echoes(int fd, int timeout_ms) {
  const char byte = 'x';
  char answer = 0;
  return send(fd, &byte, 1, MSG_NOSIGNAL) == 1 && wait_for(fd, POLLIN, timeout_ms) &&
         recv(fd, &answer, 1, 0) == 1 && answer == byte;
}

// The limit applies to connecting and to the echo separately, so 500 ms can take about 1000 ms in
// all.
bool answered(const peer& where, const std::string& source, const std::string& destination,
              std::uint16_t port, int timeout_ms) {
  const int fd = connect_from(where, source, destination, port, timeout_ms);
  if (fd < 0) return false;
  const bool echoed = echoes(fd, timeout_ms);
  close(fd);
  return echoed;
}

int udp_from(const peer& where, const std::string& source, const std::string& destination,
             std::uint16_t port) {
  sockaddr_storage to;
  socklen_t length = 0;
  const int fd = bound_socket(where, SOCK_DGRAM, source, destination, port, to, length);
  // For UDP this sends nothing: it fixes the destination for later sends, and success does not
  // show that the server can be reached. The caller closes the descriptor.
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace netns
