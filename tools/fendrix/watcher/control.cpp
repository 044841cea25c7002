#include "control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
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
// within `request_ms` unless `stop_fd` becomes readable first, with what
// came after it; empty when none came in time.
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
  return request;
}

const std::string stream_verb = "ban-stream ";

// The BYTES of a "ban-stream BYTES" line, or nothing when it is none or
// carries more than `most`.
std::optional<std::size_t> stream_bytes(const std::string& line, std::size_t most) {
  if (line.compare(0, stream_verb.size(), stream_verb) != 0) return std::nullopt;
  const std::string digits = line.substr(stream_verb.size());
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const std::size_t bytes = std::stoul(digits);
  if (bytes > most) return std::nullopt;
  return bytes;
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
      say(std::cerr, program_name() + ": " + path_ + ": " + std::strerror(errno));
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
  std::string request = read_request(c.fd, stop_[0], request_ms);
  const std::size_t end = std::min(request.find('\n'), request.size());
  const reply_fn reply = [&c](const std::string& text) { return send_all(c.fd, text); };
  const std::optional<std::size_t> bytes = stream_bytes(request.substr(0, end), max_stream_bytes);
  if (bytes && streaming_.exchange(true)) {
    // One stream at a time bounds the memory the streams take.
    reply("not banned: another ban stream is being banned; try again once it ends\n");
  } else if (bytes) {
    // The body is read in place after the line: no copy of it is made.
    if (read_body(c.fd, end + 1 + *bytes, request)) {
      handler_(request, reply);
    } else {
      reply("not banned: the ban stream did not come whole\n");
    }
    streaming_ = false;
  } else if (end != 0) {
    handler_(request.substr(0, end), reply);
  }
  close(c.fd);
  c.done = true;
}

bool control_server::read_body(int fd, std::size_t bytes, std::string& request) {
  std::size_t have = request.size();
  if (have > bytes) return false;
  request.resize(bytes);
  while (have < bytes) {
    // The client has its whole stream before it connects: a pause as long
    // as the request's limit means it is gone.
    pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const int ready = poll(fds, 2, request_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[0].revents != 0) return false;
    const ssize_t n = recv(fd, &request[have], bytes - have, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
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

std::string progress_line(const std::string& verb, std::size_t done, std::size_t total,
                          const std::string& what) {
  return "progress: " + verb + " " + std::to_string(done) + " of " + std::to_string(total) + " " +
         what + "\n";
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
               int silence_ms, const std::function<void(const std::string&)>& progress,
               const std::string& body) {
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
    // A tool that refuses a body answers without reading it: its answer is
    // read all the same.
    const bool sent = send_all(fd, body);
    const int send_error = errno;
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
    if (!sent && result == ask_result::answered && answer.empty()) {
      result = ask_result::failed;
      answer = send_error == EAGAIN ? silent : path + ": " + std::strerror(send_error);
    }
  }
  close(fd);
  return result;
}

namespace {

// The answer of the running tool to `request`, or nothing when no tool runs
// on `db`; `status` is set to 1 when one runs but could not be asked.
std::optional<std::string> ask_service(const std::string& db, const std::string& request,
                                       int& status,
                                       const std::function<void(const std::string&)>& progress = {},
                                       const std::string& body = "") {
  std::string answer;
  switch (ask(db + ".sock", request, answer, 10000, progress, body)) {
    case ask_result::answered:
      if (answer == "refused\n" || answer == "busy\n") {
        say(std::cerr, program_name() + ": " + db + ".sock: " +
                           (answer == "busy\n" ? "the running tool serves too many clients now"
                                               : "the running tool refused this account"));
        status = 1;
        return std::nullopt;
      }
      return answer;
    case ask_result::failed:
      say(std::cerr, program_name() + ": " + answer);
      status = 1;
      return std::nullopt;
    case ask_result::no_server:
      break;
  }
  status = 0;
  return std::nullopt;
}

// ask_service(), and with no tool answering, again while another process
// holds the ban list, up to start_wait, said once: a tool that starts holds
// it before its socket answers, and another command run by hand for a moment.
// Nothing (`status` 0) when no tool answers: the caller opens the file.
std::optional<std::string> ask_service_or_wait(
    const std::string& db, const std::string& request, int& status,
    const std::function<void(const std::string&)>& progress = {}, const std::string& body = "") {
  std::optional<std::string> answer = ask_service(db, request, status, progress, body);
  const auto deadline = std::chrono::steady_clock::now() + start_wait;
  for (bool told = false; !answer && status == 0 && ban_list_held(db) &&
                          std::chrono::steady_clock::now() < deadline;) {
    if (!told) {
      say(std::cerr, program_name() + ": ban list " + db +
                         " is held by another process (a daemon starting, or another command); "
                         "waiting up to " +
                         std::to_string(start_wait.count()) + " s for it");
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = ask_service(db, request, status, progress, body);
  }
  return answer;
}

// False, after saying so, when `path` does not exist.
bool exists_or_say(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) return true;
  say(std::cerr, program_name() + ": " + path + ": " + std::strerror(errno));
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
    say(std::cerr, program_name() + ": " + error);
    return 1;
  }
  return body(*manager);
}

// With no tool running, a ban on the file still spares what the tool's run
// would: loopback, $SSH_CLIENT, the white list and its file. False, after
// saying why, when the white-list file cannot be read.
bool white_list_for_file(velkor::fendrix& manager, const options& opts) {
  std::vector<std::string> entries;
  if (!opts.white_list_file.empty()) {
    std::string error;
    entries = read_white_list_file(opts.white_list_file, error);
    if (!error.empty()) {
      say(std::cerr, program_name() + ": --white-list-file " + error);
      return false;
    }
  }
  std::ostringstream quiet;
  manager.add_white_list(white_list_of(opts, quiet, entries));
  return true;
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
    say(std::cerr, program_name() + ": no " + program_name() + " runs on " + opts.db +
                       "; its statistics live only while it runs");
  }
  return 1;
}

int ban_command(const options& opts) {
  const std::string request =
      "ban " + opts.address + (opts.minutes != 0 ? " " + std::to_string(opts.minutes) : "");
  int status = 0;
  if (const std::optional<std::string> answer = ask_service_or_wait(opts.db, request, status)) {
    return print_answer(*answer, answer->rfind("already ", 0) == 0 ? "already " : "banned ");
  }
  if (status != 0) return status;
  return on_file(opts, true, [&](velkor::fendrix& manager) {
    if (!white_list_for_file(manager, opts)) return 1;
    velkor::ban_request r{opts.address, static_cast<time_t>(opts.minutes) * 60, "manual", ""};
    std::string text;
    const bool banned = tell_outcome(manager.ban(r), opts.address, text);
    say(std::cout, text);
    return banned ? 0 : 1;
  });
}

std::optional<std::string> read_ban_stream(std::istream& in, const std::string& name, bool networks,
                                           unsigned minutes, std::size_t& count,
                                           std::string& error) {
  constexpr std::size_t longest = 255;
  std::string text;
  count = 0;
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    const std::string where = name + ":" + std::to_string(++number) + ": ";
    if (line.size() > longest) {
      error = where + "longer than " + std::to_string(longest) + " bytes";
      return std::nullopt;
    }
    std::istringstream words(line.substr(0, line.find('#')));
    std::string address, length, extra;
    words >> address >> length >> extra;
    if (address.empty()) continue;
    const std::optional<std::string> target =
        networks ? ban_target(address) : plain_address(address);
    const std::string quoted = where + "'" + line + "': ";
    if (!target) {
      error = quoted + "not an address";
      return std::nullopt;
    }
    unsigned long n = minutes;
    if (!length.empty()) {
      n = length.size() <= 7 && length.find_first_not_of("0123456789") == std::string::npos
              ? std::stoul(length)
              : 0;
      if (n == 0 || n > 1000000) {
        error = quoted + "MINUTES is not a whole number from 1 to 1000000";
        return std::nullopt;
      }
    }
    if (!extra.empty()) {
      error = quoted + "more than ADDRESS [MINUTES]";
      return std::nullopt;
    }
    if (++count > max_stream_addresses) {
      error = name + ": more than " + std::to_string(max_stream_addresses) + " addresses";
      return std::nullopt;
    }
    text += *target + " " + std::to_string(n) + "\n";
  }
  if (in.bad()) {
    error = name + ": read error";
    return std::nullopt;
  }
  return text;
}

int ban_stream_command(const options& opts, std::istream& in, bool networks,
                       const std::string& tool) {
  std::size_t count = 0;
  std::string error;
  const std::optional<std::string> text =
      read_ban_stream(in, "standard input", networks, opts.minutes, count, error);
  if (!text) {
    say(std::cerr, tool + ": " + error + "; nothing banned");
    return 2;
  }
  // Each progress line comes whole, with its line end.
  const auto print = [](const std::string& line) { std::cout << line << std::flush; };
  // The outcome's last line says whether all went well.
  const auto finish = [](const std::string& answer) {
    std::cout << answer << std::flush;
    const std::size_t last = answer.rfind('\n', answer.size() < 2 ? 0 : answer.size() - 2);
    return answer.compare(last == std::string::npos ? 0 : last + 1, 6, "done: ") == 0 ? 0 : 1;
  };
  int status = 0;
  if (const std::optional<std::string> answer = ask_service_or_wait(
          opts.db, "ban-stream " + std::to_string(text->size()), status, print, *text)) {
    return finish(*answer);
  }
  if (status != 0) return status;
  const std::optional<std::vector<stream_entry>> entries = decode_ban_stream(*text);
  return on_file(opts, true, [&](velkor::fendrix& manager) {
    if (!white_list_for_file(manager, opts)) return 1;
    const std::size_t batch = opts.firewall == firewall_kind::nftables ? nft_ban_batch : 1;
    return finish(ban_stream(manager, *entries, batch, {}, [&](std::size_t done, std::size_t all) {
      print(progress_line("banned", done, all, "addresses"));
    }));
  });
}

namespace {

// A fleet-wide lift travels through the running tool's fleet link.
int no_service_for_fleet() {
  say(std::cerr, program_name() + ": --fleet: no " + program_name() +
                     " runs on this ban list to lift it on the fleet");
  return 1;
}

}  // namespace

int unban_command(const options& opts) {
  int status = 0;
  if (const std::optional<std::string> answer = ask_service_or_wait(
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
  if (const std::optional<std::string> answer = ask_service_or_wait(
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
