/*
 * Serves commands on a Unix socket and holds the client side that sends them. The constructor
 * prepares the socket and starts a thread running serve(), which accepts one client at a time and
 * passes it to answer(); the destructor wakes that thread through a pipe and joins it. A
 * connection carries one request line and one answer, whose end is marked by closing. unban()
 * tries this route first and opens the ban list with its own manager only when no server is there.
 */
#include "control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>

#include "ban_list.h"

namespace ssh_watch {
namespace {

// Fills `address` for `path`; false when the path does not fit.
bool socket_address(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  // The size test leaves room for the terminating NUL, which the memcpy copies along with the
  // path.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // send() may take only part of the text, so the loop resumes at the first unsent byte.
    // MSG_NOSIGNAL turns a client that has hung up into an error return; without it SIGPIPE could
    // end the whole tool.
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// A client has this long to send its request, and the tool to answer.
const timeval socket_timeout{5, 0};

// The peer may command the tool when it is root or the tool's own account.
bool trusted_peer(int client) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel recorded these credentials when the peer connected, so they do not rest on anything
  // the client sends.
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == 0 || peer.uid == geteuid();
}

// The request line: at most 256 bytes up to a line feed or the end.
std::string read_request(int client) {
  std::string request;
  char buffer[256];
  while (request.size() < sizeof buffer && request.find('\n') == std::string::npos) {
    // Each call asks for no more than what is left of the 256 bytes, so the request cannot outgrow
    // the limit however it is split up.
    const ssize_t n = recv(client, buffer, sizeof buffer - request.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return request.substr(0, request.find('\n'));
}

}  // namespace

control_server::control_server(const std::string& path, velkor::fendrix& manager,
                               unsigned ban_minutes)
    : path_(path), manager_(manager), ban_minutes_(ban_minutes) {
  // Bound under a temporary name and renamed once listening, so a client
  // that finds the socket finds it ready.
  const std::string temporary = path_ + ".new";
  sockaddr_un address{};
  // The temporary name is four characters longer than path_, so when it fits, the final name fits
  // as well.
  if (!socket_address(temporary, address)) {
    error_ = path_ + ": too long for a socket path";
    return;
  }
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) {
    error_ = path_ + ": " + std::strerror(errno);
    return;
  }
  // bind() fails on a name that already exists, so a leftover from an interrupted start has to go
  // first.
  unlink(temporary.c_str());
  // The socket is born 0600: no other account ever finds it open.
  const mode_t old_mask = umask(0177);
  const bool bound = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // The umask belongs to the whole process, so it is put back at once, whether or not bind()
  // succeeded.
  umask(old_mask);
  if (!bound || chmod(temporary.c_str(), 0600) != 0 || listen(listener_, 8) != 0 ||
      rename(temporary.c_str(), path_.c_str()) != 0) {
    error_ = path_ + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return;
  }
  // Started last, when everything serve() reads is in place. After any earlier return thread_ is
  // not joinable, which is how the destructor knows there is nothing to stop.
  thread_ = std::thread([this] { serve(); });
}

control_server::~control_server() {
  if (thread_.joinable()) {
    const char byte = 0;
    // The byte makes the pipe readable and so ends the poll() in serve(). The join must come
    // before the descriptors are closed below, because the thread still uses them until it
    // returns.
    while (write(stop_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (listener_ >= 0) {
    close(listener_);
    // After a failed start path_ may still name a socket this object did not create, so it is left
    // alone.
    if (error_.empty()) unlink(path_.c_str());
  }
  for (int fd : stop_) {
    if (fd >= 0) close(fd);
  }
}

void control_server::serve() {
  pollfd fds[2] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::cerr << "ssh_watch: " << path_ << ": " << std::strerror(errno) << std::endl;
      return;
    }
    // Looked at before the listener, so a stop request wins over clients that are still waiting.
    if (fds[0].revents != 0) return;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    close(client);
  }
}

void control_server::answer(int client) {
  // With these limits a silent client makes recv() or send() fail instead of blocking for good,
  // which matters because other clients wait until this one is done.
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &socket_timeout, sizeof socket_timeout);
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &socket_timeout, sizeof socket_timeout);
  if (!trusted_peer(client)) {
    send_all(client, "refused\n");
    return;
  }
  const std::string request = read_request(client);
  if (request == "list") {
    send_all(client, format_bans(manager_.bans(), ban_minutes_));
  } else if (request.rfind("unban ", 0) == 0) {
    const std::string address = request.substr(6);
    // Asked before lifting, so that the answer can tell an address without a ban from a firewall
    // failure.
    if (!manager_.is_banned(address)) {
      send_all(client, "not banned " + address + "\n");
    } else if (manager_.lift(address)) {
      send_all(client, "lifted " + address + "\n");
    } else {
      send_all(client, "not lifted " + address + ": the firewall did not remove the rule\n");
    }
  } else {
    send_all(client, "unknown request\n");
  }
}

ask_result ask(const std::string& path, const std::string& request, std::string& answer) {
  answer.clear();
  sockaddr_un address{};
  if (!socket_address(path, address)) {
    answer = path + ": too long for a socket path";
    return ask_result::failed;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    answer = path + ": " + std::strerror(errno);
    return ask_result::failed;
  }
  ask_result result = ask_result::answered;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // ENOENT means there is no socket file; ECONNREFUSED means one was left behind with nobody
    // listening. Both let unban() go on by itself, while any other error stops it.
    result = errno == ENOENT || errno == ECONNREFUSED ? ask_result::no_server : ask_result::failed;
    answer = path + ": " + std::strerror(errno);
  } else {
    // The tool may be running a firewall command for this request: no timeout
    // short enough to cut it off.
    if (!send_all(fd, request + "\n")) result = ask_result::failed;
    // Closing only the sending half marks the end of the request and leaves the answer readable.
    // The loop below then reads until the server closes its end, where recv() returns 0.
    shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = ask_result::failed;
        answer = path + ": " + std::strerror(errno);
        break;
      }
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return result;
}

int unban(const std::string& db, const std::string& address, unsigned ban_minutes,
          unsigned fail_minutes, unsigned fail_limit) {
  std::string answer;
  switch (ask(db + ".sock", "unban " + address, answer)) {
    case ask_result::answered:
      std::cout << answer << std::flush;
      // The exit status comes from the answer's first word, so the wording in
      // control_server::answer() and this prefix have to change together.
      return answer.rfind("lifted ", 0) == 0 ? 0 : 1;
    case ask_result::failed:
      // A failure does not fall back to a manager of its own, since a running tool may be holding
      // this ban list.
      std::cerr << "ssh_watch: " << answer << std::endl;
      return 1;
    case ask_result::no_server:
      break;
  }
  try {
    // Reached only when no server answered. An exception from opening the ban list or lifting the
    // ban is reported below as exit status 1.
    velkor::fendrix manager(ban_minutes, fail_minutes, fail_limit, db);
    if (!manager.is_banned(address)) {
      std::cout << "not banned " << address << std::endl;
      return 1;
    }
    if (!manager.lift(address)) {
      std::cout << "not lifted " << address << ": the firewall did not remove the rule"
                << std::endl;
      return 1;
    }
    std::cout << "lifted " << address << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ssh_watch: " << db << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace ssh_watch
