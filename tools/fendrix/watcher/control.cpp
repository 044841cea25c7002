#include "control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "ban_list.h"
#include "options.h"
#include "say.h"
#include "watch.h"

namespace ssh_watch {
namespace {

// Fills `address` for `path`; false when the path does not fit.
bool socket_address(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The peer may command the tool when it is root or the tool's own account.
bool trusted_peer(int client) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == 0 || peer.uid == geteuid();
}

using steady = std::chrono::steady_clock;

int remaining_ms(steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The request line: at most 256 bytes up to a line feed or the end, read
// within `request_ms` unless `stop_fd` becomes readable first. Empty when
// none came in time.
std::string read_request(int client, int stop_fd, int request_ms) {
  const steady::time_point deadline = steady::now() + std::chrono::milliseconds(request_ms);
  std::string request;
  char buffer[256];
  while (request.size() < sizeof buffer && request.find('\n') == std::string::npos) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {client, POLLIN, 0}};
    const int ready = poll(fds, 2, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[0].revents != 0) return "";
    const ssize_t n = recv(client, buffer, sizeof buffer - request.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return request.substr(0, request.find('\n'));
}

}  // namespace

control_server::control_server(const std::string& path, request_handler handler)
    : path_(path), handler_(std::move(handler)) {
  // Bound under a temporary name and renamed once listening, so a client
  // that finds the socket finds it ready.
  const std::string temporary = path_ + ".new";
  sockaddr_un address{};
  if (!socket_address(temporary, address)) {
    error_ = path_ + ": too long for a socket path";
    return;
  }
  // Non-blocking: a client that gave up before accept() leaves no wait.
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) {
    error_ = path_ + ": " + std::strerror(errno);
    return;
  }
  unlink(temporary.c_str());
  // The socket is born 0600: no other account ever finds it open.
  const mode_t old_mask = umask(0177);
  const bool bound = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  umask(old_mask);
  if (!bound || chmod(temporary.c_str(), 0600) != 0 || listen(listener_, 64) != 0 ||
      rename(temporary.c_str(), path_.c_str()) != 0) {
    error_ = path_ + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

control_server::~control_server() {
  if (thread_.joinable()) {
    const char byte = 0;
    while (write(stop_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (listener_ >= 0) {
    close(listener_);
    if (error_.empty()) unlink(path_.c_str());
  }
  for (int fd : stop_) {
    if (fd >= 0) close(fd);
  }
}

void control_server::serve() {
  pollfd fds[2] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
  for (;;) {
    // Finished clients are joined at the next wake, at most a second later.
    fds[0].revents = fds[1].revents = 0;
    const int ready = poll(fds, 2, 1000);
    if (ready < 0 && errno != EINTR) {
      say(std::cerr, "ssh_watch: " + path_ + ": " + std::strerror(errno));
      break;
    }
    reap_finished();
    if (fds[0].revents != 0) break;
    if (ready <= 0 || fds[1].revents == 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A slow reader must not hold a handler forever.
    const timeval send_limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    if (!trusted_peer(fd) || clients_.size() >= max_clients) {
      send_all(fd, clients_.size() >= max_clients ? "busy\n" : "refused\n");
      close(fd);
      continue;
    }
    client& c = clients_.emplace_back();
    c.fd = fd;
    try {
      c.thread = std::thread([this, &c] { answer(c); });
    } catch (const std::system_error&) {
      send_all(fd, "busy\n");
      close(fd);
      clients_.pop_back();
    }
  }
  // The stop pipe stays readable, so clients still sending their request
  // end at once; handlers already running finish their request.
  for (client& c : clients_)
    c.thread.join();
  clients_.clear();
}

void control_server::answer(client& c) {
  const std::string request = read_request(c.fd, stop_[0], request_ms);
  if (!request.empty()) {
    handler_(request, [&c](const std::string& text) { return send_all(c.fd, text); });
  }
  close(c.fd);
  c.done = true;
}

void control_server::reap_finished() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = clients_.erase(it);
  }
}

std::string progress_line(const std::string& verb, std::size_t done, std::size_t total) {
  return "progress: " + verb + " " + std::to_string(done) + " of " + std::to_string(total) +
         " bans\n";
}

namespace {

const std::string progress_prefix = "progress: ";

// Moves the progress lines at the start of each whole line of `answer` from
// `checked` on to `progress`; returns where the unchecked text begins.
std::size_t take_progress(std::string& answer, std::size_t checked,
                          const std::function<void(const std::string&)>& progress) {
  for (std::size_t end; (end = answer.find('\n', checked)) != std::string::npos;) {
    if (answer.compare(checked, progress_prefix.size(), progress_prefix) != 0) {
      checked = end + 1;
      continue;
    }
    if (progress) progress(answer.substr(checked, end + 1 - checked));
    answer.erase(checked, end + 1 - checked);
  }
  return checked;
}

}  // namespace

ask_result ask(const std::string& path, const std::string& request, std::string& answer,
               int silence_ms, const std::function<void(const std::string&)>& progress) {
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
  // A full backlog blocks connect() and send() up to this long too.
  const timeval limit{silence_ms / 1000, (silence_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string silent = path + ": no answer within " + std::to_string(silence_ms / 1000) +
                             " s; the tool may be stopped or busy";
  ask_result result = ask_result::answered;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    result = errno == ENOENT || errno == ECONNREFUSED ? ask_result::no_server : ask_result::failed;
    answer = errno == EAGAIN ? silent : path + ": " + std::strerror(errno);
  } else if (!send_all(fd, request + "\n")) {
    result = ask_result::failed;
    answer = errno == EAGAIN ? silent : path + ": " + std::strerror(errno);
  } else {
    shutdown(fd, SHUT_WR);
    char buffer[4096];
    std::size_t checked = 0;
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = ask_result::failed;
        answer =
            errno == EAGAIN || errno == EWOULDBLOCK ? silent : path + ": " + std::strerror(errno);
        break;
      }
      answer.append(buffer, static_cast<std::size_t>(n));
      checked = take_progress(answer, checked, progress);
    }
  }
  close(fd);
  return result;
}

namespace {

// The answer of the running tool to `request`, or nothing when no tool runs
// on `db`; `status` is set to 1 when one runs but could not be asked.
std::optional<std::string> ask_service(
    const std::string& db, const std::string& request, int& status,
    const std::function<void(const std::string&)>& progress = {}) {
  std::string answer;
  switch (ask(db + ".sock", request, answer, 10000, progress)) {
    case ask_result::answered:
      if (answer == "refused\n" || answer == "busy\n") {
        say(std::cerr, "ssh_watch: " + db + ".sock: " +
                           (answer == "busy\n" ? "the running tool serves too many clients now"
                                               : "the running tool refused this account"));
        status = 1;
        return std::nullopt;
      }
      return answer;
    case ask_result::failed:
      say(std::cerr, "ssh_watch: " + answer);
      status = 1;
      return std::nullopt;
    case ask_result::no_server:
      break;
  }
  status = 0;
  return std::nullopt;
}

// False, after saying so, when `path` does not exist.
bool exists_or_say(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) return true;
  say(std::cerr, "ssh_watch: " + path + ": " + std::strerror(errno));
  return false;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Runs `body` with a ban manager of its own on `opts.db`, when the state
// directory (and, unless `may_create`, the ban list) exists.
int on_file(const options& opts, bool may_create,
            const std::function<int(velkor::fendrix&)>& body) {
  if (!exists_or_say(directory_of(opts.db)) || (!may_create && !exists_or_say(opts.db))) return 1;
  std::string error;
  const std::unique_ptr<velkor::fendrix> manager = open_manager(opts, error);
  if (!manager) {
    say(std::cerr, "ssh_watch: " + error);
    return 1;
  }
  return body(*manager);
}

// Prints `answer`; 0 when it starts with `good`.
int print_answer(const std::string& answer, const std::string& good) {
  std::cout << answer << std::flush;
  return answer.rfind(good, 0) == 0 ? 0 : 1;
}

}  // namespace

int list_command(const options& opts) {
  int status = 0;
  const std::optional<std::string> answer = ask_service(opts.db, "list", status);
  if (!answer) {
    if (status != 0 || !exists_or_say(directory_of(opts.db))) return 1;
    return list_bans_of_file(opts.db, opts.ban_minutes, opts.json);
  }
  const std::vector<velkor::_ban> bans = decode_bans(*answer);
  std::cout << (opts.json ? format_bans_json(bans, opts.ban_minutes)
                          : format_bans(bans, opts.ban_minutes))
            << std::flush;
  return 0;
}

int stats_command(const options& opts) {
  int status = 0;
  const std::optional<std::string> answer = ask_service(opts.db, "stats", status);
  if (answer) {
    std::cout << *answer << std::flush;
    return 0;
  }
  if (status == 0 && exists_or_say(directory_of(opts.db))) {
    say(std::cerr,
        "ssh_watch: no ssh_watch runs on " + opts.db + "; its statistics live only while it runs");
  }
  return 1;
}

int ban_command(const options& opts) {
  const std::string request =
      "ban " + opts.address + (opts.minutes != 0 ? " " + std::to_string(opts.minutes) : "");
  int status = 0;
  if (const std::optional<std::string> answer = ask_service(opts.db, request, status)) {
    return print_answer(*answer, answer->rfind("already ", 0) == 0 ? "already " : "banned ");
  }
  if (status != 0) return status;
  return on_file(opts, true, [&](velkor::fendrix& manager) {
    velkor::ban_request r{opts.address, static_cast<time_t>(opts.minutes) * 60, "manual", ""};
    std::string text;
    const bool banned = tell_outcome(manager.ban(r), opts.address, text);
    say(std::cout, text);
    return banned ? 0 : 1;
  });
}

namespace {

// A fleet-wide lift travels through the running tool's fleet link.
int no_service_for_fleet() {
  std::cerr << "ssh_watch: --fleet: no ssh_watch runs on this ban list to lift it on the fleet"
            << std::endl;
  return 1;
}

}  // namespace

int unban_command(const options& opts) {
  int status = 0;
  if (const std::optional<std::string> answer = ask_service(
          opts.db, "unban " + opts.address + (opts.fleet.lift ? " fleet" : ""), status)) {
    return print_answer(*answer, "lifted ");
  }
  if (status != 0) return status;
  if (opts.fleet.lift) return no_service_for_fleet();
  return on_file(opts, false, [&](velkor::fendrix& manager) {
    if (!manager.is_banned(opts.address)) {
      say(std::cout, "not banned " + opts.address);
      return 1;
    }
    if (!manager.lift(opts.address)) {
      say(std::cout, "not lifted " + opts.address + ": the firewall did not remove the rule");
      return 1;
    }
    say(std::cout, "lifted " + opts.address);
    return 0;
  });
}

int unban_all_command(const options& opts) {
  int status = 0;
  // Each progress line comes whole, with its line end.
  const auto print = [](const std::string& line) { std::cout << line << std::flush; };
  if (const std::optional<std::string> answer = ask_service(
          opts.db, opts.fleet.lift ? "unban-all fleet" : "unban-all", status, print)) {
    return print_answer(*answer, "lifted ");
  }
  if (status != 0) return status;
  if (opts.fleet.lift) return no_service_for_fleet();
  return on_file(opts, false, [&](velkor::fendrix& manager) {
    const std::size_t before = manager.bans().size();
    const std::size_t lifted = manager.lift_all([&](std::size_t done, std::size_t total) {
      if (done < total) print(progress_line("lifted", done, total));
    });
    say(std::cout, "lifted " + std::to_string(lifted) + " bans");
    return lifted == before ? 0 : 1;
  });
}

}  // namespace ssh_watch
