/*
 * Turns SSH log entries into firewall bans until a signal stops it, the log ends or reading fails.
 * watch() prepares the run in order: signal pipe, state directory, ban list check, log source, ban
 * manager, white list, control socket. run() then pulls entries one at a time and hands them to
 * watcher::handle, which reports failures to the manager and, after a fresh ban, runs conntrack to
 * cut the address's open connections. The manager is shared by the watcher and the control server,
 * so it must outlive both.
 */
#include "watch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "ban_list.h"
#include "control.h"

extern char** environ;

namespace ssh_watch {
namespace {

// The file actions of one posix_spawn call.
class spawn_actions {
 public:
  spawn_actions() { posix_spawn_file_actions_init(&actions_); }
  ~spawn_actions() { posix_spawn_file_actions_destroy(&actions_); }
  spawn_actions(const spawn_actions&) = delete;
  spawn_actions& operator=(const spawn_actions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// A pipe that becomes readable on SIGTERM or SIGINT while the object lives.
class stop_signals {
 public:
  stop_signals() {
    // If the pipe cannot be made, no handler is installed and fd() stays -1, so the signals keep
    // the effect they had before.
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Set before sigaction, so that a signal arriving right after the handlers are in place
    // already finds the pipe.
    write_fd_ = fds_[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
  }

  ~stop_signals() {
    // Handlers go first, then write_fd_, then the descriptors: in another order a late signal
    // could write to a closed or reused descriptor.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    write_fd_ = -1;
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  stop_signals(const stop_signals&) = delete;
  stop_signals& operator=(const stop_signals&) = delete;

  int fd() const { return fds_[0]; }

 private:
  // Runs in signal context, so it only calls write(), which is async-signal-safe, and puts errno
  // back for the code it interrupted.
  static void on_signal(int) {
    const int saved = errno;
    const char byte = 0;
    if (write_fd_ >= 0 && write(write_fd_, &byte, 1) < 0) {
      // A full pipe already says "stop".
    }
    errno = saved;
  }

  // Static because a signal handler gets no object pointer; hence only one stop_signals may live
  // at a time.
  static inline volatile sig_atomic_t write_fd_ = -1;
  int fds_[2] = {-1, -1};
};

// The directory of the ban list, created when it is missing (for a run by
// hand; the service's is made by systemd).
bool make_state_directory(const std::string& db, std::string& error) {
  const std::size_t slash = db.rfind('/');
  // A bare file name lives in the working directory and "/bans" in the root, so there is nothing
  // to create. For "/a/b/bans" only "/a/b" is made; a missing "/a" is an error.
  if (slash == std::string::npos || slash == 0) return true;
  const std::string directory = db.substr(0, slash);
  if (mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return true;
  error = directory + ": " + std::strerror(errno);
  return false;
}

// The journal's cursor file sits beside the ban list. from_start matters only for a followed file.
std::unique_ptr<log_source> open_source(const options& opts) {
  if (opts.log == "journal") return open_journal(opts.db + ".cursor");
  if (opts.log == "-") return open_stream("-");
  return open_followed_file(opts.log, opts.from_start);
}

}  // namespace

std::vector<std::string> white_list_of(const options& opts, std::ostream& out) {
  std::vector<std::string> list = {"127.0.0.0/8", "::1"};
  list.insert(list.end(), opts.white_list.begin(), opts.white_list.end());
  // "ADDRESS PORT PORT" in a shell opened through ssh: the operator's own
  // address, which a mistyped password must never lock out.
  const char* client = std::getenv("SSH_CLIENT");
  if (client != nullptr) {
    const std::string text = client;
    // Without a space, find gives npos and substr keeps the whole text. A value that plain_address
    // does not accept is left out.
    const std::optional<std::string> address = plain_address(text.substr(0, text.find(' ')));
    if (address) {
      list.push_back(*address);
      out << "white-listed " << *address << " (from SSH_CLIENT)" << std::endl;
    }
  }
  return list;
}

void lift_white_listed(velkor::fendrix& manager, std::ostream& out) {
  std::set<std::string> done;
  for (const velkor::_ban& ban : manager.bans()) {
    // The set keeps an address listed more than once from being lifted and announced twice, even
    // when the first try failed.
    if (!manager.is_in_white_list(ban.ip) || !done.insert(ban.ip).second) continue;
    if (manager.lift(ban.ip)) {
      out << "lifted " << ban.ip << " (white-listed)" << std::endl;
    } else {
      out << "not lifted " << ban.ip << " (white-listed): the firewall did not remove the rule"
          << std::endl;
    }
  }
}

bool end_connections(const std::string& conntrack, const std::string& address, std::string& error) {
  spawn_actions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // argv needs writable char pointers, so the arguments are copied into local strings that outlive
  // the spawn call.
  std::string program = conntrack, verb = "-D", source = "-s", ip = address;
  char* argv[] = {program.data(), verb.data(), source.data(), ip.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, conntrack.c_str(), actions.get(), nullptr, argv, environ);
  // posix_spawn returns the error number itself; pid means something only when that is 0.
  if (spawned != 0) {
    error = conntrack + ": " + std::strerror(spawned);
    return false;
  }
  int status = 0;
  // The stop handlers are installed without SA_RESTART, so SIGTERM can interrupt this wait.
  // Retrying reaps the child, and the byte in the pipe still stops the main loop afterwards.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = conntrack + ": " + std::strerror(errno);
      return false;
    }
  }
  // 1 is also what conntrack says when it found no flow to delete.
  if (WIFEXITED(status) && WEXITSTATUS(status) <= 1) return true;
  // A child killed by a signal is reported the shell's way: signal 9 gives 137.
  error = conntrack + " -D -s " + address + " failed with status " +
          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return false;
}

watcher::watcher(velkor::fendrix& manager, ssh_log::mode mode, unsigned fail_minutes,
                 std::string conntrack, std::ostream& out)
    : manager_(manager),
      reader_(mode),
      window_(static_cast<time_t>(fail_minutes) * 60),
      conntrack_(std::move(conntrack)),
      out_(out) {}

// One entry may stand for several attempts, so each goes to the manager separately, and the loop
// ends as soon as the address is banned.
void watcher::handle(const log_entry& entry, time_t now) {
  const std::optional<ssh_log::evidence> evidence =
      entry.from_journal ? reader_.read_message(entry.text, entry.pid, entry.when)
                         : reader_.read_line(entry.text, now);
  if (!evidence) return;
  // Catching up after a stop must not turn old failures into a fresh burst.
  if (evidence->when != 0 && evidence->when < now - window_) return;
  const std::string& ip = evidence->address;
  for (std::size_t i = 0; i < evidence->attempts; ++i) {
    if (manager_.is_banned(ip)) return;
    // Three outcomes: empty means the failure was only counted, false that the firewall refused
    // the ban, true that it took it. Declared inside the loop so that each attempt starts empty.
    std::optional<bool> banned;
    if (!manager_.fail(ip, banned)) return;  // white-listed
    if (!banned) continue;
    if (!*banned) {
      out_ << "not banned " << ip << ": the firewall did not take the rule" << std::endl;
      continue;
    }
    out_ << "banned " << ip << std::endl;
    // ufw accepts established traffic before its deny rules: an open
    // session would go on guessing until its flow is gone.
    std::string error;
    // A failure here is only logged; the ban stays in force.
    if (!end_connections(conntrack_, ip, error)) {
      std::cerr << "ssh_watch: open connections of " << ip << " not ended: " << error << std::endl;
    }
  }
}

int run(log_source& source, watcher& w, int stop_fd, std::ostream& err) {
  log_entry entry;
  for (;;) {
    switch (source.next(entry, stop_fd)) {
      case next_result::entry:
        w.handle(entry, time(nullptr));
        break;
      case next_result::stopped:
      case next_result::ended:
        return 0;
      case next_result::failed:
        err << "ssh_watch: " << source.error() << std::endl;
        return 1;
    }
  }
}

int watch(const options& opts) {
  // Comes first, so that a signal during the setup below is kept in the pipe and ends run(), and
  // is destroyed last.
  const stop_signals stop;
  std::string error;
  if (!make_state_directory(opts.db, error)) {
    std::cerr << "ssh_watch: " << error << std::endl;
    return 1;
  }
  const ban_list loaded = read_ban_list(opts.db);
  if (!loaded.error.empty()) {
    std::cerr << "ssh_watch: " << loaded.error << std::endl;
    return 1;
  }
  // One malformed line stops the start before the manager opens the list; only the first is named.
  if (!loaded.bad_lines.empty()) {
    std::cerr << "ssh_watch: " << opts.db << ":" << loaded.bad_lines.front()
              << ": not a ban (ADDRESS-SECONDS); correct or remove the line" << std::endl;
    return 1;
  }
  const std::unique_ptr<log_source> source = open_source(opts);
  if (!source->error().empty()) {
    std::cerr << "ssh_watch: " << source->error() << std::endl;
    return 1;
  }
  std::unique_ptr<velkor::fendrix> manager;
  try {
    manager = std::make_unique<velkor::fendrix>(opts.ban_minutes, opts.fail_minutes,
                                                opts.fail_limit, opts.db);
  } catch (const std::exception& e) {
    std::cerr << "ssh_watch: " << opts.db << ": " << e.what() << std::endl;
    return 1;
  }
  manager->add_white_list(white_list_of(opts, std::cout));
  // Needs the white list set just above, and runs before any log entry is read.
  lift_white_listed(*manager, std::cout);
  // Declared after the manager, so it is destroyed before it. Failing to open the socket is not
  // fatal: banning works without it.
  const control_server control(opts.db + ".sock", *manager, opts.ban_minutes);
  if (!control.error().empty()) {
    std::cerr << "ssh_watch: " << control.error() << "; --unban cannot reach this run" << std::endl;
  }
  watcher w(*manager, opts.mode, opts.fail_minutes, "/usr/sbin/conntrack", std::cout);
  return run(*source, w, stop.fd(), std::cerr);
}

}  // namespace ssh_watch
